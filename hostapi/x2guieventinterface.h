#pragma once

class X2GUIExchangeInterface;

#define X2GUIEventInterface_Name "com.bisque.TheSkyX.X2GUIEventInterface/1.0"

// Receives control events of a running form. The dome driver does not offer it.
class X2GUIEventInterface {
public:
    virtual ~X2GUIEventInterface() = default;
    virtual void uiEvent(X2GUIExchangeInterface* exchange, const char* event) = 0;
};
