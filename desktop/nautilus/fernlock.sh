#!/bin/sh
# SPDX-License-Identifier: MIT
# GNOME Files script "Encrypt or decrypt with Fernlock".
#
# Nautilus offers its scripts whatever the selection and passes the selected
# local files as arguments (none for remote folders). The window works on one
# file, so fernseal takes them as a selection: anything but exactly one
# regular file is refused in an alert, which reaches the person on any
# desktop, rather than letting them believe that several were encrypted.
#
# The -- keeps a name that starts with a dash a file name.
exec fernseal --selection -- "$@"
