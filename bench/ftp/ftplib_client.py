#!/usr/bin/python3
"""The direct client of the FTP bench: Python's ftplib, one command per run.

ftplib_client.py HOST PORT USER PASSWORD list FOLDER       (MLSD, prints the entry count)
ftplib_client.py HOST PORT USER PASSWORD put LOCAL REMOTE
ftplib_client.py HOST PORT USER PASSWORD get REMOTE        (bytes are read and dropped)
"""
import ftplib
import sys


def main():
    host, port, user, password, command = sys.argv[1:6]
    ftp = ftplib.FTP()
    ftp.connect(host, int(port))
    ftp.login(user, password)
    if command == "list":
        print(sum(1 for _ in ftp.mlsd(sys.argv[6])))
    elif command == "put":
        with open(sys.argv[6], "rb") as source:
            ftp.storbinary("STOR " + sys.argv[7], source, blocksize=1 << 20)
    elif command == "get":
        ftp.retrbinary("RETR " + sys.argv[6], lambda data: None, blocksize=1 << 20)
    ftp.quit()


if __name__ == "__main__":
    main()
