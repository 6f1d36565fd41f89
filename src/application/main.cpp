#include "application/daemonize.h"
#include "application/display_service.h"

int main() {
    Daemonize::Initialize();
    DisplayService::Start();
    DisplayService::WaitForExecComplete();
    DisplayService::Stop();
    Daemonize::Cleanup();
    return 0;
}
