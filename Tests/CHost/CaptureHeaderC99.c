/* olm/capture.h in a C99 translation unit: the records, codes and tables are
 * usable, and its layout checks run in this language mode too. */
#include <olm/capture.h>

int olmCaptureHeaderC99(CaptureModule* module, const char* reader, ImageRecord* image);

int olmCaptureHeaderC99(CaptureModule* module, const char* reader, ImageRecord* image) {
    ModuleTable table = {module, 0};
    GetModulesFunction getModulesFunction = 0;
    (void)getModulesFunction;
    if (table[0] == 0 || image == 0) return CAPTURE_ERROR;
    return table[0]->ops->getImage(table[0], reader, 1000, image) == CAPTURE_OK ? EVENT_IMAGE : CAPTURE_TIMEOUT;
}
