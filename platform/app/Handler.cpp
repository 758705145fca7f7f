// SPDX-License-Identifier: MIT
#include "app/Handler.h"

void BHandler::MessageReceived(BMessage*) {}
