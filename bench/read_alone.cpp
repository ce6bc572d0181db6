// The read alone, as the tool does it and nothing else: open, take the
// length, allocate the buffer (aligned to and advised for huge pages, after
// the memory check) and read the file into it, with the tool's own code. The
// floor under the tool's wall time that no encoder can remove.
//
//   read_alone FILE

#define BYTEDUMP_NO_MAIN
#include "../test.cpp"  // NOLINT(bugprone-suspicious-include)

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const File file(argv[1]);
  if (!file) return 1;
  const std::int64_t length = file_length(file);
  Output out;
  ByteBuffer buffer = allocate_buffer(length, out);
  if (!buffer) return 1;
  return read_fully(file, buffer.writable()) == length ? 0 : 1;
}
