// SPDX-License-Identifier: Apache-2.0
// Parameter values over time: linear and held keyframes.
#include "minihost/host.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace minihost {

namespace {

// Nearest integer, halves away from zero, limited to int32_t; a NaN (which
// only a NaN frame can produce) gives 0.
int32_t RoundToInt32(double v) {
    if (std::isnan(v)) return 0;
    // The cast below truncates toward zero, so half is added away from zero first: -2.5 becomes
    // -3.0 and gives -3, while 2.4 becomes 2.9 and gives 2.
    const double r = v < 0.0 ? v - 0.5 : v + 0.5;
    // The limits are tested before the cast, because converting a double outside int32_t's range
    // is undefined behaviour.
    if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(r);
}

}  // namespace

Keyframes::Keyframes(int32_t constant) : keys_{{0.0, constant}} {}

// The keys may come in any order, since Add sorts each one in; of two keys on the same frame, the
// later in the list wins.
Keyframes::Keyframes(Interpolation interpolation, std::vector<Keyframe> keys)
    : interpolation_(interpolation) {
    if (keys.empty()) {
        throw Error("A value over time needs at least one keyframe.");
    }
    for (const Keyframe& key : keys) {
        if (!std::isfinite(key.frame)) {
            throw Error("A keyframe's frame must be a finite number.");
        }
        Add(key.frame, key.value);
    }
}

// Keeps keys_ in ascending order with one key per frame, which ValueAt's binary search and its
// division rely on.
void Keyframes::Add(double frame, int32_t value) {
    auto it = std::lower_bound(
        keys_.begin(), keys_.end(), frame,
        [](const Keyframe& key, double f) { return key.frame < f; });
    if (it != keys_.end() && it->frame == frame) {
        it->value = value;
    } else {
        keys_.insert(it, Keyframe{frame, value});
    }
}

int32_t Keyframes::ValueAt(double frame) const {
    if (keys_.empty()) return 0;
    // Written as a negation so that a NaN frame, which fails every comparison, also takes the
    // first key's value.
    if (!(frame > keys_.front().frame)) return keys_.front().value;
    if (frame >= keys_.back().frame) return keys_.back().value;
    // keys_[i - 1].frame < frame < keys_[i].frame, or frame on keys_[i].
    const auto next = std::lower_bound(
        keys_.begin(), keys_.end(), frame,
        [](const Keyframe& key, double f) { return key.frame < f; });
    if (next->frame == frame) return next->value;
    const auto prev = next - 1;
    if (interpolation_ == Interpolation::Hold) return prev->value;
    // With keys 10 at frame 0 and 20 at frame 10, frame 2.5 gives t = 0.25 and 12.5, rounded to
    // 13.
    const double t = (frame - prev->frame) / (next->frame - prev->frame);
    const double a = prev->value;
    const double b = next->value;
    return RoundToInt32(a + (b - a) * t);
}

}  // namespace minihost
