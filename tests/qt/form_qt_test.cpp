// The settings form file in Qt's own form loader: the driver fills the real widgets, a user
// edits them and presses a button, and the test checks what the driver applied and stored.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <filesystem>

#include "pluginfixture.h"
#include "qtformhost.h"

using namespace talvora::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Runs the driver's settings dialog on real Qt widgets, loaded from the folder that holds the
// plug-in library. The fixture passes a Qt facade to the factory in place of the fake one; each
// dialog test then stores a user callback on the form and calls runDialog. The callback plays the
// user while the dialog is open and has to press a button to end it. Afterwards the test reads the
// settings log to see what was written. The log is cleared once the driver exists, so the reads
// made during construction do not appear in it.
std::string pluginFolder() {
    return std::filesystem::path(pluginPath()).parent_path().string();
}

}  // namespace

class RealForm : public PluginTest {
protected:
    RealForm() {
        // The fake facade is not going to the driver, so it is freed here, and the pointer is
        // cleared so that nothing uses or deletes it again.
        delete services.facade;
        services.facade = nullptr;
        qtFacade = new QtFacade(pluginFolder());
    }
    // The driver owns the facade, as it owns every host service.
    void createDriverWithForm() {
        services.settings->strings["Talvora/IpAddress"] = controller->address();
        void* out = nullptr;
        plugin.factory("", services.instanceIndex, services.serX, qtFacade, services.sleeper,
                       services.settings, nullptr, services.mutex, services.tickCount, &out);
        services.handedOver = true;
        driverView = static_cast<DomeDriverInterface*>(out);
    }
    // Once the factory has run, deleting the driver also deletes the facade. A test that builds no
    // driver, such as the one that just loads the form, leaves the facade to be deleted here.
    ~RealForm() override {
        if (driverView != nullptr) {
            delete driverView;
        } else {
            delete qtFacade;
        }
    }
    int runDialog() {
        void* view = nullptr;
        driverView->queryAbstraction(ModalSettingsDialogInterface_Name, &view);
        // Returns after the dialog has closed, so whatever the user callback captured by reference
        // must live until then.
        return static_cast<ModalSettingsDialogInterface*>(view)->execModalSettingsDialog();
    }
    template <typename W>
    W* widget(const char* name) {
        return qtFacade->form->control<W>(name);
    }
    void press(const char* button) {
        QTest::mouseClick(widget<QPushButton>(button), Qt::LeftButton);
    }

    QtFacade* qtFacade;
    DomeDriverInterface* driverView = nullptr;
};

TEST_F(RealForm, HoldsTheControlsTheDriverUses) {
    QtForm form(pluginFolder());
    ASSERT_EQ(form.loadForm("Talvora.ui", 5, 0), 0);
    EXPECT_NE(form.control<QLineEdit>("IPAddress"), nullptr);
    EXPECT_NE(form.control<QDoubleSpinBox>("relayDuration"), nullptr);
    EXPECT_NE(form.control<QCheckBox>("checkSafe"), nullptr);
    EXPECT_NE(form.control<QCheckBox>("checkMountParked"), nullptr);
    EXPECT_NE(form.control<QPushButton>("pushButtonOK"), nullptr);
    EXPECT_NE(form.control<QPushButton>("pushButtonCancel"), nullptr);
    auto* seconds = form.control<QDoubleSpinBox>("relayDuration");
    ASSERT_NE(seconds, nullptr);
    // Three decimals of a second let the box hold every whole millisecond, the unit in which the
    // pulse is sent.
    EXPECT_EQ(seconds->decimals(), 3);
    for (double example : {1.0, 0.25, 0.75, 1.5}) {
        EXPECT_GE(example, seconds->minimum());
        EXPECT_LE(example, seconds->maximum());
    }
    for (const char* name : {"IPAddress", "relayDuration", "checkSafe", "checkMountParked"}) {
        EXPECT_FALSE(form.control<QWidget>(name)->toolTip().isEmpty()) << name;
    }
}

TEST_F(RealForm, AUserEditsTheFormAndPressesOk) {
    services.settings->doubles["Talvora/RelayPulseTime"] = 0.25;
    createDriverWithForm();
    services.log->clear();
    // Set inside the callback and checked after the dialog closes. It stays false if the callback
    // never runs, and it also requires the host mutex to be held while the dialog is open.
    bool shownRight = false;
    qtFacade->form->user = [&](QDialog& dialog) {
        auto* address = widget<QLineEdit>("IPAddress");
        auto* seconds = widget<QDoubleSpinBox>("relayDuration");
        shownRight = address->isEnabled() &&
                     address->text().toStdString() == controller->address() &&
                     seconds->value() == 0.25 && !widget<QCheckBox>("checkSafe")->isChecked() &&
                     !widget<QCheckBox>("checkMountParked")->isChecked() && services.mutex->held();
        if (const char* png = std::getenv("TALVORA_FORM_PNG")) {
            dialog.grab().save(png);
        }
        // Typed keys are inserted into the text already there, so the old address has to be
        // cleared first.
        address->clear();
        QTest::keyClicks(address, "roof.local");
        seconds->clear();
        QTest::keyClicks(seconds, "0.75");
        QTest::mouseClick(widget<QCheckBox>("checkMountParked"), Qt::LeftButton);
        press("pushButtonOK");
    };
    EXPECT_EQ(runDialog(), 0);
    EXPECT_TRUE(shownRight);
    // OK writes all four settings in this order, the untouched checkSafe included, which is stored
    // as 0.
    EXPECT_THAT(
        services.log->matching("write"),
        ElementsAre("writeString Talvora/IpAddress roof.local",
                    "writeDouble Talvora/RelayPulseTime 0.750000",
                    "writeInt Talvora/checkSafeInput3 0", "writeInt Talvora/checkSafeInput8 1"));
    EXPECT_EQ(qtFacade->released, 1);
    EXPECT_FALSE(services.mutex->held());
}

TEST_F(RealForm, WhileLinkedTheAddressCannotBeEdited) {
    createDriverWithForm();
    ASSERT_EQ(driverView->establishLink(), 0);
    services.log->clear();
    qtFacade->form->user = [&](QDialog&) {
        auto* address = widget<QLineEdit>("IPAddress");
        EXPECT_FALSE(address->isEnabled());
        // A disabled line edit takes no keys. OK then leaves the address out of the log but still
        // stores the changed checkbox, and the link stays up.
        QTest::keyClicks(address, "typed anyway");
        QTest::mouseClick(widget<QCheckBox>("checkSafe"), Qt::LeftButton);
        press("pushButtonOK");
    };
    EXPECT_EQ(runDialog(), 0);
    EXPECT_THAT(services.log->matching("writeString"), IsEmpty());
    EXPECT_THAT(services.log->matching("writeInt Talvora/checkSafeInput3"),
                ElementsAre("writeInt Talvora/checkSafeInput3 1"));
    EXPECT_TRUE(driverView->isLinked());
}

TEST_F(RealForm, CancelWritesNothing) {
    createDriverWithForm();
    services.log->clear();
    qtFacade->form->user = [&](QDialog&) {
        QTest::keyClicks(widget<QLineEdit>("IPAddress"), "x");
        QTest::mouseClick(widget<QCheckBox>("checkSafe"), Qt::LeftButton);
        press("pushButtonCancel");
    };
    EXPECT_EQ(runDialog(), 0);
    EXPECT_THAT(services.log->matching("write"), IsEmpty());
    EXPECT_EQ(qtFacade->released, 1);
}

int main(int argc, char** argv) {
    // Without a platform named in the environment, Qt draws off screen and needs no display. This
    // has to happen before QApplication is constructed, which is when Qt loads its platform
    // plug-in; a value set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
