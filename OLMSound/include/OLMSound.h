#pragma once
// OLMSound: the sound library of the engine. Everything a game uses.

#include "DebugSystemSound.h"
#include "ErrorSound.h"
#include "OLMFileSystem.h"
#include "Sound.h"
#include "SoundBufferStream.h"
#include "SoundFileSystem.h"
#include "SoundSystem.h"
#include "SoundTypes.h"
