#pragma once

// A host backend for the settings form made of real Qt widgets: the form file is loaded with
// QUiLoader from the plug-in's folder, and the driver's control exchange works on the widgets
// found by object name. A control that is missing or of another class fails the test.

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "theskyxfacadefordriversinterface.h"
#include "x2guiexchangeinterface.h"
#include "x2guiinterface.h"

namespace talvora::testing {

class QtForm : public X2GUIInterface, public X2GUIExchangeInterface {
public:
    explicit QtForm(std::string formFolder) : formFolder_(std::move(formFolder)) {}
    ~QtForm() override;

    // X2GUIInterface
    int loadForm(const char* fileName, const int& deviceType, const int& instanceIndex) override;
    X2GUIExchangeInterface* exchange() override { return this; }
    // Shows the form and runs `user` inside its event loop; the user closes it with a button.
    int runModal(bool& pressedOK) override;

    // X2GUIExchangeInterface
    int setText(const char* control, const char* text) override;
    int setEnabled(const char* control, const bool& enabled) override;
    int setChecked(const char* control, const int& state) override;
    int isChecked(const char* control) override;
    int propertyString(const char* control, const char* property, char* buffer,
                       const int& length) override;
    int setPropertyDouble(const char* control, const char* property, const double& value) override;
    int propertyDouble(const char* control, const char* property, double& value) override;

    // The loaded form, or null.
    QDialog* dialog() const { return dialog_; }
    // What the user does while the form is shown.
    std::function<void(QDialog&)> user;

    // The widget named `name`, failing the test when it is missing or not a W.
    template <typename W>
    W* control(const char* name) const;

private:
    std::string formFolder_;
    QPointer<QDialog> dialog_;
};

class QtFacade : public TheSkyXFacadeForDriversInterface {
public:
    explicit QtFacade(std::string formFolder) : form(std::make_unique<QtForm>(formFolder)) {}
    int doCommand(const int& command, void* in, void* inOut) override;

    std::unique_ptr<QtForm> form;
    int released = 0;
};

template <typename W>
inline W* QtForm::control(const char* name) const {
    if (dialog_ == nullptr) {
        ADD_FAILURE() << "control '" << name << "' asked for before the form was loaded";
        return nullptr;
    }
    auto* widget = dialog_->findChild<QWidget*>(name);
    if (widget == nullptr) {
        ADD_FAILURE() << "the form has no control named '" << name << "'";
        return nullptr;
    }
    auto* typed = qobject_cast<W*>(widget);
    if (typed == nullptr) {
        ADD_FAILURE() << "control '" << name << "' is a " << widget->metaObject()->className()
                      << ", not a " << W::staticMetaObject.className();
    }
    return typed;
}

}  // namespace talvora::testing
