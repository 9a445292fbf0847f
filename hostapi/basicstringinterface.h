#pragma once

// A text object owned by the host. The driver hands every text for the host through one.
class BasicStringInterface {
public:
    virtual ~BasicStringInterface() = default;
    // Copies a NUL-terminated text into the object. The driver ignores the result.
    virtual int setText(const char* text) = 0;
};
