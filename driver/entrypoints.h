#pragma once

// The plug-in's only exported symbols, looked up by name by the host.

class BasicStringInterface;
class SerXInterface;
class TheSkyXFacadeForDriversInterface;
class SleeperInterface;
class BasicIniUtilInterface;
class HostReservedInterface;
class MutexInterface;
class TickCountInterface;

#define PLUGIN_EXPORT __attribute__((visibility("default")))

extern "C" {

// Sets `name` to the plug-in's name. Returns 0.
PLUGIN_EXPORT int sbPlugInName2(BasicStringInterface& name);

// Creates one dome driver, which owns the six services from then on (each may be null; the
// seventh argument is neither kept nor deleted). Writes null through `driver` first, then
// the new driver's address; returns 0, or 1 with null left there when it cannot be created.
PLUGIN_EXPORT int sbPlugInFactory2(const char* selection, const int& instanceIndex,
                                   SerXInterface* serX, TheSkyXFacadeForDriversInterface* theSkyX,
                                   SleeperInterface* sleeper, BasicIniUtilInterface* iniUtil,
                                   HostReservedInterface* reserved, MutexInterface* ioMutex,
                                   TickCountInterface* tickCount, void** driver);
}
