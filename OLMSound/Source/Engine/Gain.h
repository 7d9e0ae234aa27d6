// A voice's gain from its stages.
#pragma once

namespace olmsound {
namespace detail {

// The group's volume, the voice's own (its sound's, or a one-shot's), and how
// far a fade-in has risen and how much of a fade-out is left (each 0..1, 1
// with no fade). Every AL_GAIN a voice gets is this product, taken in this
// order, so that a setter, a fade step, a resume and the rebuild never give
// one voice two levels.
inline float VoiceGain(float group, float own, float fadeIn = 1.0f, float fadeOut = 1.0f) {
  return group * own * fadeIn * fadeOut;
}

}  // namespace detail
}  // namespace olmsound
