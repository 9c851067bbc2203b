// Finding an instance folder by its index suffix and the instance name in its
// configuration text, without touching the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesperline {

// "-" followed by the index in decimal, as UTF-16: index -2 gives "--2".
std::u16string make_index_suffix(int32_t instance_index);

// A directory whose name is longer than the suffix and ends with it.
bool is_instance_folder(std::u16string_view name, bool is_directory, std::u16string_view suffix);

// The index whose suffix ends the folder name `name` ("emu-12": 12), one that
// is_instance_folder accepts for that index; false for a name that ends in no
// index of 0 or more (digits after the last "-", without a leading zero).
bool instance_folder_index(std::u16string_view name, int32_t& index);

// True when the name begins with the marker "ginstance".
bool has_instance_marker(std::string_view instance_name);

// Scans configuration text chunk by chunk, putting lines together across
// chunks; the first complete line that holds "instance_name" decides.
class InstanceNameScanner {
public:
    // Returns true once a line has decided; later chunks are not wanted.
    bool feed(const char* data, size_t size);
    bool decided() const { return decided_; }
    // The decided name; empty when nothing decided or the deciding line held
    // no "ginstance".
    const std::string& name() const { return name_; }
    // Undecided, with the key in the line not yet ended by a line feed: at
    // the end of the text, a key line that is never examined.
    bool unfinished_key_line() const;

private:
    void examine_line();

    std::string line_;
    std::string name_;
    bool decided_ = false;
};

}  // namespace vesperline
