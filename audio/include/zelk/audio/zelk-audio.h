// The audio companion library in one include: the frame record and the audio nodes.
#pragma once

#include <zelk/audio/capture.h>
#include <zelk/audio/export.h>
#include <zelk/audio/frame.h>
#include <zelk/audio/live_ring.h>
#include <zelk/audio/playback.h>
