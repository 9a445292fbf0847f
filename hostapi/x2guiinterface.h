#pragma once

class X2GUIExchangeInterface;

// A modal form created by the host's facade (command 101) and released by it (command 102).
class X2GUIInterface {
public:
    virtual ~X2GUIInterface() = default;
    // Loads a form file from the host's plug-in folders. 0 means loaded.
    virtual int loadForm(const char* fileName, const int& deviceType, const int& instanceIndex) = 0;
    // The form's control exchange, or null.
    virtual X2GUIExchangeInterface* exchange() = 0;
    // Runs the form until the user closes it; pressedOK tells which button closed it.
    virtual int runModal(bool& pressedOK) = 0;
};
