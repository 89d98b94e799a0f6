#include <gtest/gtest.h>

#include <zelk/files/network-file.h>
#include <zelk/zelk-lib.h>
