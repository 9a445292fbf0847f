#pragma once

// The base class's own properties that the driver drives: the park, motion and abort switches
// and the snooped mount's name. INDI 1.9 keeps them as C structures beside their elements,
// INDI 2 as property objects; this is the one place that knows which. Every other property
// of the driver is its own, of INDI's property classes, which both have.

#include <indidome.h>

#include <cstddef>

namespace talvora::indi::domebase {

#if INDI_VERSION_MAJOR >= 2
using Switches = INDI::PropertySwitch;
using Texts = INDI::PropertyText;

inline void setState(Switches& p, IPState state) {
    p.setState(state);
}
inline IPState state(const Switches& p) {
    return p.getState();
}
inline const char* name(const Switches& p) {
    return p.getName();
}
inline void define(INDI::DefaultDevice& device, Switches& p) {
    device.defineProperty(p);
}
inline void send(Switches& p) {
    p.apply();
}
inline void turnOnly(Switches& p, int index) {
    p.reset();
    if (index >= 0) {
        p[static_cast<std::size_t>(index)].setState(ISS_ON);
    }
}
inline const char* text(const Texts& p, int index) {
    return p[static_cast<std::size_t>(index)].getText();
}
#else
using Switches = ISwitchVectorProperty;
using Texts = ITextVectorProperty;

inline void setState(Switches& p, IPState state) {
    p.s = state;
}
inline IPState state(const Switches& p) {
    return p.s;
}
inline const char* name(const Switches& p) {
    return p.name;
}
inline void define(INDI::DefaultDevice& device, Switches& p) {
    device.defineProperty(&p);
}
inline void send(Switches& p) {
    IDSetSwitch(&p, nullptr);
}
inline void turnOnly(Switches& p, int index) {
    IUResetSwitch(&p);
    if (index >= 0 && index < p.nsp) {
        p.sp[index].s = ISS_ON;
    }
}
inline const char* text(const Texts& p, int index) {
    return index < p.ntp ? p.tp[index].text : nullptr;
}
#endif

// Sets a switch vector's elements (one on, or none for -1), its state, and sends it.
inline void show(Switches& p, IPState state, int on) {
    turnOnly(p, on);
    setState(p, state);
    send(p);
}

// The snooped mount's name, never null.
inline const char* activeMount(const Texts& p) {
    const char* mount = text(p, 0);
    return mount != nullptr ? mount : "";
}

}  // namespace talvora::indi::domebase
