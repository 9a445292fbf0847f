#pragma once

// The host's settings store, organised in sections and keys.
class BasicIniUtilInterface {
public:
    virtual ~BasicIniUtilInterface() = default;
    // Returns the stored value, or defaultValue when the key is not stored.
    virtual int readInt(const char* section, const char* key, const int& defaultValue) = 0;
    virtual int writeInt(const char* section, const char* key, const int& value) = 0;
    virtual double readDouble(const char* section, const char* key, const double& defaultValue) = 0;
    virtual int writeDouble(const char* section, const char* key, const double& value) = 0;
    // Fills buffer (length bytes) with the stored text, or with defaultValue when the key is not
    // stored. A host is expected to terminate the text; the driver does not rely on it.
    virtual int readString(const char* section, const char* key, const char* defaultValue,
                           char* buffer, int length) = 0;
    virtual int writeString(const char* section, const char* key, const char* value) = 0;
};
