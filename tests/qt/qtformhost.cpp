/*
 * Builds a real Qt dialog from a form file, lets the driver read and write its widgets by name,
 * and runs it modally while a scripted user acts on it. loadForm has to succeed before the other
 * calls: until then runModal returns 1, and a control call fails the test through control(). The
 * facade lends out its single form and keeps it after a release, so a test can still look at the
 * widgets.
 */
#include "qtformhost.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QPushButton>
#include <QTimer>
#include <QUiLoader>
#include <QWidget>

#include <cstring>

namespace talvora::testing {

// The dialog has no parent to delete it. The guarded pointer turns null if it was destroyed
// earlier, so it is not deleted twice.
QtForm::~QtForm() {
    delete dialog_;
}

int QtForm::loadForm(const char* fileName, const int& /*deviceType*/, const int& /*index*/) {
    QFile file(QString::fromStdString(formFolder_ + "/" + fileName));
    if (!file.open(QFile::ReadOnly)) {
        return 1;
    }
    QUiLoader loader;
    QWidget* top = loader.load(&file);
    dialog_ = qobject_cast<QDialog*>(top);
    if (dialog_ == nullptr) {
        // A file that QUiLoader cannot parse gives a null top, which also ends up here; deleting
        // null does nothing.
        delete top;
        ADD_FAILURE() << "the form's top-level widget is not a QDialog";
        return 2;
    }
    // The host wires its forms' two buttons to close them.
    if (auto* ok = control<QPushButton>("pushButtonOK")) {
        QObject::connect(ok, &QPushButton::clicked, dialog_.data(), &QDialog::accept);
    }
    if (auto* cancel = control<QPushButton>("pushButtonCancel")) {
        QObject::connect(cancel, &QPushButton::clicked, dialog_.data(), &QDialog::reject);
    }
    return 0;
}

int QtForm::runModal(bool& pressedOK) {
    if (dialog_ == nullptr) {
        return 1;
    }
    // A zero timer waits for the event loop that exec() starts below, so the script meets a form
    // already running.
    QTimer::singleShot(0, dialog_.data(), [this] {
        if (user) {
            user(*dialog_);
        }
    });
    // A user script that never presses a button must not hang the test.
    QTimer::singleShot(10000, dialog_.data(), [this] {
        ADD_FAILURE() << "nobody closed the form";
        dialog_->reject();
    });
    pressedOK = dialog_->exec() == QDialog::Accepted;
    return 0;
}

int QtForm::setText(const char* name, const char* text) {
    auto* edit = control<QLineEdit>(name);
    if (edit == nullptr) {
        return 1;
    }
    edit->setText(QString::fromLatin1(text));
    return 0;
}

int QtForm::setEnabled(const char* name, const bool& enabled) {
    auto* widget = control<QWidget>(name);
    if (widget == nullptr) {
        return 1;
    }
    widget->setEnabled(enabled);
    return 0;
}

int QtForm::setChecked(const char* name, const int& state) {
    auto* box = control<QCheckBox>(name);
    if (box == nullptr) {
        return 1;
    }
    box->setChecked(state != 0);
    return 0;
}

int QtForm::isChecked(const char* name) {
    auto* box = control<QCheckBox>(name);
    return box != nullptr && box->isChecked() ? 1 : 0;
}

int QtForm::propertyString(const char* name, const char* property, char* buffer,
                           const int& length) {
    auto* widget = control<QWidget>(name);
    // A length of 0 is refused here because the subtraction below would wrap as unsigned.
    if (widget == nullptr || length <= 0) {
        return 1;
    }
    const QByteArray text = widget->property(property).toString().toLatin1();
    // The last byte is kept for the terminator: with length 4, "12345" is cut to "123".
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(text.size()),
                                         static_cast<std::size_t>(length) - 1);
    std::memcpy(buffer, text.constData(), n);
    buffer[n] = '\0';
    return 0;
}

int QtForm::setPropertyDouble(const char* name, const char* property, const double& value) {
    auto* widget = control<QDoubleSpinBox>(name);
    // setProperty returns false for a name the class does not declare, so a misspelt property
    // gives 1.
    return widget != nullptr && widget->setProperty(property, value) ? 0 : 1;
}

int QtForm::propertyDouble(const char* name, const char* property, double& value) {
    auto* widget = control<QDoubleSpinBox>(name);
    if (widget == nullptr) {
        return 1;
    }
    bool ok = false;
    const double read = widget->property(property).toDouble(&ok);
    if (!ok) {
        return 1;
    }
    value = read;
    return 0;
}

int QtFacade::doCommand(const int& command, void* /*in*/, void* inOut) {
    auto** slot = static_cast<X2GUIInterface**>(inOut);
    if (command == CreateModalForm) {
        *slot = form.get();
        return 0;
    }
    if (command == ReleaseModalForm) {
        ++released;
        return 0;
    }
    return 1;
}

}  // namespace talvora::testing
