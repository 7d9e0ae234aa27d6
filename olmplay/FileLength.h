#pragma once
// How long a sound file plays, for the progress display only: the player
// never decodes through anything but the library.

#include <optional>
#include <string>

namespace olmplay {

// Seconds of a PCM WAV (from its RIFF header) or an Ogg Vorbis file (through
// libvorbisfile), told apart by their first bytes; nothing when the file is
// neither or its header makes no sense.
std::optional<double> FileSeconds(const std::string& path);

}  // namespace olmplay
