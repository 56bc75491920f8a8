/* Using tervin from C: initialize, spool an event, read the slot.
 *
 *   cc -Iinclude examples/spool_events.c -Lbuild/release -ltervin \
 *      -Wl,-rpath,$PWD/build/release -o spool_events && ./spool_events
 */
#include <tervin.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    tervin_init(NULL, "{\"config_dir\":\"/nonexistent\"}");

    const char *event = "{\"name\":\"hello\",\"n\":1}";
    int32_t status = -1;
    if (tervin_event(event, strlen(event), &status) != TERVIN_OK) {
        fprintf(stderr, "event failed: %s\n", tervin_last_error_msg(NULL));
        return 1;
    }

    if (tervin_get_runtime_info() == TERVIN_OK)
        printf("runtime info: %s\n", tervin_last_runtime_info(NULL));
    if (tervin_get_sensor_config() == TERVIN_OK)
        printf("sensor config: %s\n", tervin_last_sensor_config(NULL));
    return 0;
}
