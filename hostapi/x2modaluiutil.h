#pragma once

// Scope object for one run of a driver's modal settings form: creates the form through the
// host's facade when built and releases it when the scope ends.

#include "driverrootinterface.h"
#include "theskyxfacadefordriversinterface.h"
#include "x2guieventinterface.h"
#include "x2guiinterface.h"

class X2ModalUIUtil {
public:
    // Asks `driver` for its event interface (handed to the host with the form) and requests
    // the form once.
    X2ModalUIUtil(DriverRootInterface* driver, TheSkyXFacadeForDriversInterface* facade)
        : theSkyX_(facade) {
        if (driver != nullptr) {
            void* answer = nullptr;
            driver->queryAbstraction(X2GUIEventInterface_Name, &answer);
            eventInterface_ = static_cast<X2GUIEventInterface*>(answer);
        }
        X2UI();
    }

    ~X2ModalUIUtil() {
        if (theSkyX_ != nullptr && form_ != nullptr) {
            const int command = TheSkyXFacadeForDriversInterface::ReleaseModalForm;
            theSkyX_->doCommand(command, nullptr, &form_);
        }
    }

    X2ModalUIUtil(const X2ModalUIUtil&) = delete;
    X2ModalUIUtil& operator=(const X2ModalUIUtil&) = delete;

    // The form, requesting it again while none is held. Null when the host gives none.
    X2GUIInterface* X2UI() {
        if (form_ != nullptr) {
            return form_;
        }
        if (theSkyX_ == nullptr) {
            return nullptr;
        }
        const int command = TheSkyXFacadeForDriversInterface::CreateModalForm;
        if (theSkyX_->doCommand(command, eventInterface_, &form_) != 0) {
            form_ = nullptr;
            return nullptr;
        }
        return form_;
    }

    // The held form's control exchange, or null.
    X2GUIExchangeInterface* X2DX() { return form_ != nullptr ? form_->exchange() : nullptr; }

private:
    TheSkyXFacadeForDriversInterface* theSkyX_;
    X2GUIInterface* form_ = nullptr;
    X2GUIEventInterface* eventInterface_ = nullptr;
};
