/*
 * Gives the host the plug-in's name and, on request, a new X2Dome passed back as a
 * DomeDriverInterface pointer.
 */
#include "entrypoints.h"

#include <new>

#include "basicstringinterface.h"
#include "x2dome.h"

int sbPlugInName2(BasicStringInterface& name) {
    name.setText("X2Dome Talvora");
    return 0;
}

int sbPlugInFactory2(const char* selection, const int& instanceIndex, SerXInterface* serX,
                     TheSkyXFacadeForDriversInterface* theSkyX, SleeperInterface* sleeper,
                     BasicIniUtilInterface* iniUtil, HostReservedInterface* /*reserved*/,
                     MutexInterface* ioMutex, TickCountInterface* tickCount, void** driver) {
    *driver = nullptr;
    // The allocation and the constructor's string building can throw, and no exception may reach
    // the host.
    try {
        auto* dome = new X2Dome(selection, instanceIndex, serX, theSkyX, sleeper, iniUtil, ioMutex,
                                tickCount);
        // The host finds every other view through this one.
        *driver = static_cast<DomeDriverInterface*>(dome);
    } catch (...) {
        // After a failed construction the X2Dome destructor does not run, so the services passed
        // in are not deleted.
        return 1;
    }
    return 0;
}
