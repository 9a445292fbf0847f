#pragma once

// The shapes of a plug-in's two entry points, as the host looks them up by name.

class BasicIniUtilInterface;
class BasicStringInterface;
class HostReservedInterface;
class MutexInterface;
class SerXInterface;
class SleeperInterface;
class TheSkyXFacadeForDriversInterface;
class TickCountInterface;

// "sbPlugInName2": sets the plug-in's name.
using PlugInNameFunction = int (*)(BasicStringInterface& name);
// "sbPlugInFactory2": creates one driver, owning the six services, into *driver.
using PlugInFactoryFunction = int (*)(const char* selection, const int& instanceIndex,
                                      SerXInterface* serX,
                                      TheSkyXFacadeForDriversInterface* theSkyX,
                                      SleeperInterface* sleeper, BasicIniUtilInterface* iniUtil,
                                      HostReservedInterface* reserved, MutexInterface* ioMutex,
                                      TickCountInterface* tickCount, void** driver);
