// indi_talvora_roof: the roll-off roof on the Talvora controller as an INDI dome. INDI's own
// main() serves the driver registered here; when indiserver stops or standard input closes,
// it exits and the roof's worker thread stops with this object, sending nothing.

#include <memory>

#include "talvoraroof.h"

namespace {
const std::unique_ptr<talvora::indi::TalvoraRoof> roof(new talvora::indi::TalvoraRoof());
}  // namespace
