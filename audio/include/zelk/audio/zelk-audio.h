// The audio companion library in one include: the frame record and the audio nodes.
#pragma once

#include <zelk/audio/AudioCapture.h>
#include <zelk/audio/AudioFileSink.h>
#include <zelk/audio/AudioFileSource.h>
#include <zelk/audio/AudioPlayback.h>
#include <zelk/audio/export.h>
#include <zelk/audio/frame.h>
#include <zelk/audio/jack-server.h>
#include <zelk/audio/live-ring.h>
#include <zelk/audio/registry.h>
