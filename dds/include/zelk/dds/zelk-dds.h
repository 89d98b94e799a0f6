// The DDS companion library in one include: ROS 2 naming, the codecs and the bridge nodes.
#pragma once

#include <zelk/dds/DdsPublish.h>
#include <zelk/dds/DdsSubscribe.h>
#include <zelk/dds/codec.h>
#include <zelk/dds/export.h>
#include <zelk/dds/naming.h>
#include <zelk/dds/registry.h>
