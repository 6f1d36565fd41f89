#pragma once

#include <string>

// Shows a desktop notification to every active desktop user.
void notifySend(const std::string& title, const std::string& body);
