/// Makes webrtc::Config work from a library that hides its symbols.
///
/// Config files each option under the address of a static variable in a template, and relies on the dynamic linker to
/// merge our copy of that variable with the library's. A hidden copy is not merged, and the option is silently ignored.
/// So the options that we set are filed under the library's own variables; should those ever go, the link fails.
#pragma once

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace qavra::audio {

extern char extended_filter_key asm("_ZZN6webrtc6Config10identifierINS_14ExtendedFilterEEEPvvE14id_placeholder");
extern char delay_agnostic_key asm("_ZZN6webrtc6Config10identifierINS_13DelayAgnosticEEEPvvE14id_placeholder");
extern char experimental_agc_key asm("_ZZN6webrtc6Config10identifierINS_15ExperimentalAgcEEEPvvE14id_placeholder");

}  // namespace qavra::audio

template <>
inline void* webrtc::Config::identifier<webrtc::ExtendedFilter>() {
  return &qavra::audio::extended_filter_key;
}

template <>
inline void* webrtc::Config::identifier<webrtc::DelayAgnostic>() {
  return &qavra::audio::delay_agnostic_key;
}

template <>
inline void* webrtc::Config::identifier<webrtc::ExperimentalAgc>() {
  return &qavra::audio::experimental_agc_key;
}
