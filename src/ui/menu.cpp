#include "app/app_delegate.h"

namespace orvek {

void AppDelegate::rebuildMenu() {
    if (smoke || !statusItem) return;
}

}  // namespace orvek
