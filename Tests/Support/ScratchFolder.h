// A folder of its own for one test, made fresh under the temporary folder and
// removed with everything in it when the test ends, so that tests run side by
// side (ctest -j, or several build trees at once) never meet in their files.
#ifndef OLM_TEST_SCRATCH_FOLDER_H
#define OLM_TEST_SCRATCH_FOLDER_H

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace olmtest {

class ScratchFolder {
public:
    // tag: a readable part of the folder's name; the rest is unique.
    explicit ScratchFolder(const std::string& tag = "olm") {
        // A new folder under a name no other test has taken: creation fails
        // for a name that exists, so the first one made is ours alone.
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const std::string candidate = ::testing::TempDir() + tag + "-" + std::to_string(random());
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error)) path_ = candidate;
        }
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
