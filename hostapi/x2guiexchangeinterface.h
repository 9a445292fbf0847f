#pragma once

// Reads and writes the controls of a loaded form, each named by its object name.
class X2GUIExchangeInterface {
public:
    virtual ~X2GUIExchangeInterface() = default;
    virtual int setText(const char* control, const char* text) = 0;
    virtual int setEnabled(const char* control, const bool& enabled) = 0;
    virtual int setChecked(const char* control, const int& state) = 0;
    // Nonzero when the check box is on.
    virtual int isChecked(const char* control) = 0;
    // Writes the property's text, terminated, into buffer (length bytes).
    virtual int propertyString(const char* control, const char* property, char* buffer,
                               const int& length) = 0;
    virtual int setPropertyDouble(const char* control, const char* property,
                                  const double& value) = 0;
    // Writes the property's value into value; leaves it alone on failure.
    virtual int propertyDouble(const char* control, const char* property, double& value) = 0;
};
