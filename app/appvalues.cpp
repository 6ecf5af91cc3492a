/*
 * Builds the one shared record on first use; a reset overwrites it.
 */
#include "app/appvalues.h"

namespace pictra {

AppValues &app_values()
{
    static AppValues values;
    return values;
}

void reset_app_values()
{
    app_values() = AppValues{};
}

} // namespace pictra
