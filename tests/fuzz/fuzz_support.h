// Shared pieces of the fuzzing harnesses. Every input runs in a new empty
// working folder that is removed afterwards, with the library's refusals
// (Q_error, Q_exit) turned into a return instead of the end of the process
// and with a stand-in launcher, so that no input starts a program.
#ifndef KZM_FUZZ_SUPPORT_H
#define KZM_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fuzz {

// Runs body with a fresh empty folder as the working folder and removes the
// folder afterwards. Returns false when the library refused the input (a
// fatal error or a usage error) and true when body ran to its end. A file
// descriptor that body leaves open, or a working folder it leaves changed,
// aborts: each would break every later input of a long run.
bool run_in_folder(const std::function<void()>& body);

// The folder of the whole process (the parent of every input's folder), for
// fixtures that several inputs share.
const std::string& process_folder();

// Writes bytes into a file of the working folder; a failed write aborts.
void write_file(const std::string& name, const uint8_t* data, size_t size);
void write_file(const std::string& name, const std::string& text);

// The input as text (bytes as they are, a NUL byte included).
std::string text_of(const uint8_t* data, size_t size);

// The input cut at its first line feed: the first line and the rest.
void split_first_line(const uint8_t* data, size_t size, std::string* line, std::string* rest);

// Words of a text separated by blanks, tabs, carriage returns and line feeds.
std::vector<std::string> words_of(const std::string& text);

// An argument vector over the words, argv[0] first, ended by a null pointer.
class Argv {
public:
    Argv(const std::string& program, const std::vector<std::string>& words);
    int argc() const { return static_cast<int>(m_pointers.size()) - 1; }
    char** argv() { return m_pointers.data(); }

private:
    std::vector<std::string> m_words;
    std::vector<char*> m_pointers;
};

}  // namespace fuzz

#endif
