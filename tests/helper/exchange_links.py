#!/usr/bin/env python3
"""Exchanges NAME with a symbolic link to TARGET (NAME.swap) again and again,
as an administrator can under an admin-writable parent, until the file STOP
exists; a name that went missing (removed by whoever it raced) is put back as
such a link. Prints how many exchanges it made."""
import ctypes
import os
import sys

AT_FDCWD = -100
RENAME_EXCHANGE = 2


def main():
    name, target, stop = sys.argv[1:4]
    swap = name + ".swap"
    libc = ctypes.CDLL(None, use_errno=True)
    renameat2 = libc.renameat2
    exchanges = 0
    while not os.path.exists(stop):
        for path in (name, swap):
            if not os.path.lexists(path):
                try:
                    os.symlink(target, path)
                except FileExistsError:
                    pass
        if renameat2(AT_FDCWD, name.encode(), AT_FDCWD, swap.encode(), RENAME_EXCHANGE) == 0:
            exchanges += 1
    print(exchanges)


if __name__ == "__main__":
    main()
