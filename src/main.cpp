/*
 * Passes the command line on and exits with the result.
 */
#include "ui/application.hpp"

int main(int argc, char** argv) {
    return mivora::ui::run_application(argc, argv);
}
