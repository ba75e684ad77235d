// The view's page, built into the program from Tools/Capture/View/assets at
// build time (the build writes ViewAssets.cpp). Constant data; any thread may read it.
#ifndef OLM_CAPTURE_VIEW_ASSETS_H
#define OLM_CAPTURE_VIEW_ASSETS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace olm::capture {

struct ViewAsset {
    const char* path;         // as requested: "/", "/view.js"
    const char* contentType;  // "text/html; charset=utf-8"
    const uint8_t* bytes;
    size_t size;
};

const std::vector<ViewAsset>& viewAssets();

}  // namespace olm::capture

#endif
