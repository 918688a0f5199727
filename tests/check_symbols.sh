#!/usr/bin/env bash
# Checks what the library shows to the linker.
#   check_symbols.sh shared LIB : the dynamic symbol table exports exactly the
#                                 public names of pyx.h and pyx_archive.h
#   check_symbols.sh static LIB : every global the archive defines starts with
#                                 "pyx", so a static link leaks no generic name
set -euo pipefail
kind=$1 lib=$2
public="pyxBanner pyxCloseCurrentFile pyxClose pyxGetCurrentFileInfo pyxGetGlobalComment
pyxGetGlobalInfo pyxGetLocalExtrafield pyxGoToFirstFile pyxGoToNextFile pyxLocateFile
pyxOpenCurrentFile pyxOpen pyxReadCurrentFile pyxStringFileNameCompare pyxeof pyxtell
pyx_strerror pyx_method_name pyx_open_path pyx_open_fd pyx_open_memory pyx_open_source pyx_close
pyx_get_archive_info pyx_entry_count pyx_get_entry pyx_locate pyx_get_name_utf8
pyx_get_data_offset pyx_get_local_header pyx_reader_open pyx_read pyx_reader_seek pyx_reader_seek_from pyx_reader_tell pyx_reader_verified pyx_reader_close
pyx_version pyx_version_number pyx_open_path_detail pyx_open_fd_detail pyx_open_memory_owned
pyx_open_source_detail pyx_reader_open_name pyx_reader_error pyx_reader_open_detail
pyx_get_path_utf8 pyx_get_comment_utf8 pyx_set_name_encoding pyx_name_encoding_known
pyx_set_password pyx_reader_open_password
pyx_forward_open_stream pyx_forward_open_fd pyx_forward_open_path pyx_forward_open_memory
pyx_forward_next pyx_forward_get_entry pyx_forward_read pyx_forward_get_info pyx_forward_close
pyx_set_memory_limit pyx_get_memory_use pyx_reader_memory_needed
pyx_reader_set_threads pyx_reader_export_index pyx_reader_import_index"
expected=$(printf '%s\n' $public | sort)
# Sanitizer builds add instrumentation symbols of their own.
instrumentation='^__(odr_asan|asan|ubsan|sanitizer|tsan|msan)'
case "$kind" in
  shared)
    actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -Ev "$instrumentation" | sort)
    if [ "$actual" != "$expected" ]; then
      echo "exported symbols differ from the public interface:"
      diff <(echo "$expected") <(echo "$actual") || true
      exit 1
    fi ;;
  static)
    # Strong defined globals (text, data, read-only, bss), demangled; weak ones
    # are the inline template instances every C++ object carries.
    bad=$(nm -C --defined-only -g "$lib" | awk 'NF == 3 && $2 ~ /^[TDRB]$/ {print $3}' |
          grep -Ev "$instrumentation" | grep -Ev '^(pyx|pyxlocal)' || true)
    if [ -n "$bad" ]; then
      echo "globals outside the pyx prefixes:"
      echo "$bad"
      exit 1
    fi ;;
  *) echo "usage: $0 shared|static LIB" >&2; exit 2 ;;
esac
echo "symbols ok ($kind)"
