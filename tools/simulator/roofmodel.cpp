#include "roofmodel.h"

#include <algorithm>

namespace talvora::sim {

RoofModel::RoofModel(const Clock& clock, std::chrono::milliseconds travelTime, double position)
    : clock_(clock),
      travelTime_(std::max(travelTime, std::chrono::milliseconds(1))),
      position_(std::clamp(position, 0.0, 1.0)),
      // A roof found part-way is taken to have been closing, so the first pulse opens it.
      lastTravel_(Travel::Closing),
      since_(clock.now()) {}

void RoofModel::update() const {
    const auto now = clock_.now();
    if (travel_ != Travel::Stopped) {
        const double share = std::chrono::duration<double>(now - since_).count() /
                             std::chrono::duration<double>(travelTime_).count();
        position_ += travel_ == Travel::Opening ? share : -share;
        // Only the limit it travels towards stops it; it may still stand at the other.
        if ((travel_ == Travel::Opening && position_ >= 1.0) ||
            (travel_ == Travel::Closing && position_ <= 0.0)) {
            position_ = std::clamp(position_, 0.0, 1.0);
            lastTravel_ = travel_;
            travel_ = Travel::Stopped;
        }
    }
    since_ = now;
}

void RoofModel::pulse() {
    update();
    if (travel_ != Travel::Stopped) {
        lastTravel_ = travel_;
        travel_ = Travel::Stopped;
    } else if (position_ <= 0.0) {
        travel_ = Travel::Opening;
    } else if (position_ >= 1.0) {
        travel_ = Travel::Closing;
    } else {
        travel_ = lastTravel_ == Travel::Opening ? Travel::Closing : Travel::Opening;
    }
}

double RoofModel::position() const {
    update();
    return position_;
}

Travel RoofModel::travel() const {
    update();
    return travel_;
}

}  // namespace talvora::sim
