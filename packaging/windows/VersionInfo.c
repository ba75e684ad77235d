/* Prints the version resource of each DLL or EXE named, as Windows reads it
 * (GetFileVersionInfo): one line per file, tab-separated, of the file name,
 * the fixed file version, ProductName, FileDescription and OriginalFilename.
 * Exit status 1 when a file has no version resource. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

static const char* text(void* block, const char* name) {
    char query[128];
    char* value = NULL;
    UINT length = 0;
    snprintf(query, sizeof query, "\\StringFileInfo\\040904B0\\%s", name);
    if (!VerQueryValueA(block, query, (void**)&value, &length) || length == 0) return "";
    return value;
}

int main(int argc, char** argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeA(argv[i], &ignored);
        void* block = size > 0 ? malloc(size) : NULL;
        VS_FIXEDFILEINFO* fixed = NULL;
        UINT length = 0;
        if (block == NULL || !GetFileVersionInfoA(argv[i], 0, size, block) ||
            !VerQueryValueA(block, "\\", (void**)&fixed, &length) || length < sizeof *fixed) {
            printf("%s\tno version resource\n", argv[i]);
            status = 1;
        } else {
            printf("%s\t%lu.%lu.%lu.%lu\t%s\t%s\t%s\n", argv[i], (unsigned long)HIWORD(fixed->dwFileVersionMS),
                   (unsigned long)LOWORD(fixed->dwFileVersionMS), (unsigned long)HIWORD(fixed->dwFileVersionLS),
                   (unsigned long)LOWORD(fixed->dwFileVersionLS), text(block, "ProductName"),
                   text(block, "FileDescription"), text(block, "OriginalFilename"));
        }
        free(block);
    }
    return status;
}
