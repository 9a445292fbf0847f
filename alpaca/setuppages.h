#pragma once

// The setup pages: /setup lists the roofs; /setup/v1/dome/N/setup is roof N's form (the
// controller, the pulse, the interlocks, the travel time-out, the status file), which stores
// through the settings file; the page of the number after the last adds a roof, and the last
// roof's page can remove it. Every POST must carry the token of a page of this server.

#include <optional>

#include "apitypes.h"

namespace talvora::alpaca {

Route setupRequest(const Request& request, const View& view, bool devicePage);
// The posted form's field `name`, or null.
const std::string* formField(const Request& request, const std::string& name);
// /setup: every roof, and the server's settings for the site's MQTT broker, with `note` (what
// became of a post) above them.
Answer serverSetupPage(const View& view, const std::string& note = "", int status = 200);
// Its MQTT part, and a post of it: the checked values into `store`, or the page that refuses
// them.
std::string mqttSetupPart(const View& view);
std::optional<Answer> mqttFormValues(const Request& request, const View& view, Parameters& store);
// The setup page after StoreSettings: what was stored, or why not (`problem` non-empty); and
// after RemoveRoof (the view is then the server's).
Answer setupStoredPage(const View& view, const std::string& problem);
Answer roofRemovedPage(const View& view, int number, const std::string& problem);
// A form's change refused because the roofs changed under it (another form added one).
Answer roofsChangedPage(const View& view);

}  // namespace talvora::alpaca
