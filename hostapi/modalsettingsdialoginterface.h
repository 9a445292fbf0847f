#pragma once

#define ModalSettingsDialogInterface_Name "com.bisque.TheSkyX.ModalSettingsDialogInterface/1.0"

// A driver that shows its own modal settings form.
class ModalSettingsDialogInterface {
public:
    virtual ~ModalSettingsDialogInterface() = default;
    virtual int initModalSettingsDialog() = 0;
    virtual int execModalSettingsDialog() = 0;
};
