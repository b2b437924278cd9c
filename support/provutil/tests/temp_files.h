// A scratch folder of files with chosen modes, removed with everything in it at the end of a test.
#ifndef KAVEL_PROVUTIL_TESTS_TEMP_FILES_H
#define KAVEL_PROVUTIL_TESTS_TEMP_FILES_H

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "provutil-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    // Writes name with text and mode; returns its full path.
    std::string write(const std::string &name, const std::string &text, mode_t mode = 0600) const {
        std::string file = path_ + "/" + name;
        {
            std::ofstream out(file, std::ios::trunc);
            out << text;
        }
        chmod(file.c_str(), mode);
        return file;
    }

    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

#endif
