// The network-file companion library: every public header of libzelk-files.
#pragma once

#include <zelk/files/export.h>
#include <zelk/files/network-file.h>
