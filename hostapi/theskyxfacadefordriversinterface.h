#pragma once

// Numbered services of the host application offered to drivers.
class TheSkyXFacadeForDriversInterface {
public:
    // Commands of doCommand used by drivers.
    enum Command {
        // in: the form's X2GUIEventInterface* (may be null); inOut: X2GUIInterface**, filled.
        CreateModalForm = 101,
        // in: null; inOut: X2GUIInterface** of the form to release.
        ReleaseModalForm = 102,
    };

    virtual ~TheSkyXFacadeForDriversInterface() = default;
    // 0 means success.
    virtual int doCommand(const int& command, void* in, void* inOut) = 0;
};
