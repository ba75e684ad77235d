// A folder of its own for one test, made fresh under the temporary folder and
// removed with everything in it when the test ends, so that tests run side by
// side (ctest -j, or several build trees at once) never meet in their files.
#ifndef OLM_TEST_SCRATCH_FOLDER_H
#define OLM_TEST_SCRATCH_FOLDER_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace olmtest {

class ScratchFolder {
public:
    // tag: a readable part of the folder's name; the rest is unique.
    explicit ScratchFolder(const std::string& tag = "olm") {
        std::string pattern = ::testing::TempDir() + tag + "-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // Empty when the folder could not be made.
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace olmtest

#endif
