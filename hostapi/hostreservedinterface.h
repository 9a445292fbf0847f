#pragma once

// The service the host passes as the factory's seventh argument. The driver neither keeps,
// calls nor deletes it, so its shape does not matter here.
class HostReservedInterface;
