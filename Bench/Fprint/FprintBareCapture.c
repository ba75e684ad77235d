/* The floor for the fprint plug-in's overhead: N captures, one after the
 * other, on the first device, by a bare C program on libfprint's API. Prints
 * the mean time per capture in milliseconds, measured from the end of the
 * first capture to the end of the last (the first includes the device's
 * warm-up, as it does for the plug-in). Run under umockdev-run with a
 * recording whose replay answers every capture (an ioctl recording). */
#include <fprint.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    const int count = argc > 1 ? atoi(argv[1]) : 20;
    FpContext* context = fp_context_new();
    GPtrArray* devices = fp_context_get_devices(context);
    if (devices == NULL || devices->len == 0) {
        fprintf(stderr, "no device\n");
        return 1;
    }
    FpDevice* device = g_ptr_array_index(devices, 0);
    GError* error = NULL;
    if (!fp_device_open_sync(device, NULL, &error)) {
        fprintf(stderr, "open: %s\n", error->message);
        return 1;
    }
    gint64 first = 0;
    for (int i = 0; i <= count; ++i) {
        FpImage* image = fp_device_capture_sync(device, TRUE, NULL, &error);
        if (image == NULL) {
            fprintf(stderr, "capture %d: %s\n", i, error->message);
            return 1;
        }
        g_object_unref(image);
        if (i == 0) first = g_get_monotonic_time();
    }
    const double ms = (double)(g_get_monotonic_time() - first) / 1000.0 / count;
    printf("bare %.3f\n", ms);
    fp_device_close_sync(device, NULL, NULL);
    g_object_unref(context);
    return 0;
}
