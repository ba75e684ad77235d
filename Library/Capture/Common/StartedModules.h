// The plug-in's started modules, for a host that ends its process without
// stopping them. On Linux exit() destroys the static objects of the plug-in
// and of its vendor library while the modules' threads still use them; so
// the first start makes an exit handler that stops every module still
// started before those objects go (it runs before every static object made
// until then, the vendor library's among them: our simulated libraries make
// theirs when they are loaded). On Windows the
// process has ended those threads before any handler runs: the handler then
// does nothing (platform::processIsEnding).
//
// Any thread; start and stop of a module call these under its lifecycle lock.
#ifndef OLM_STARTED_MODULES_H
#define OLM_STARTED_MODULES_H

#include <olm/CaptureInterface.h>

namespace olm {

void moduleStarted(CaptureModule* module);
void moduleStopped(CaptureModule* module);
// True once the exit handler runs: a module stopped then keeps the hold on
// its own library, which may be the last reference (a host that unloaded
// the plug-in without stop), for its code is still running.
bool stoppingAtExit();

}  // namespace olm

#endif
