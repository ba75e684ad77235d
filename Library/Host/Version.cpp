/*
 * Returns OLM_HOST_VERSION as it stood when this source was compiled.
 */
#include <olm/host/Version.h>

namespace olm::host {

const char* version() { return OLM_HOST_VERSION; }

}  // namespace olm::host
