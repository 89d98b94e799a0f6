// The audio companion library in one include: the frame record and the audio nodes.
#pragma once

#include <zelk/audio/export.h>
#include <zelk/audio/frame.h>
