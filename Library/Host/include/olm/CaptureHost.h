// The host library: load capture plug-ins, drive their modules with typed
// events and readable errors, find their simulated vendor libraries and
// drive those. Link OlmCapture::Host (CMake) or olm-capture (pkg-config).
#ifndef OLM_CAPTURE_HOST_H
#define OLM_CAPTURE_HOST_H

#include <olm/host/Plugin.h>
#include <olm/host/PluginFiles.h>
#include <olm/host/Quality.h>
#include <olm/host/Simulator.h>
#include <olm/host/Version.h>

#endif
