/* A SLAPI plug-in that lets the tests' slapd answer the controls a domain
 * controller takes from the directory layer of the report plug-ins. Loaded
 * by scripts/slapd-fixture --domain-controller into the domain database:
 *
 *   plugin preoperation PATH dc_plugin_init SUFFIX
 *
 * - Security-descriptor flags (1.2.840.113556.1.4.801): accepted; which
 *   parts of a descriptor are read or written is not filtered.
 * - Show deleted (1.2.840.113556.1.4.417): without it a search leaves out
 *   the tombstones (isDeleted=TRUE); with it they come back.
 * - DirSync (1.2.840.113556.1.4.841): the response control carries the
 *   database's contextCSN as cookie; a search with a cookie returns only
 *   the entries changed after it (entryCSN later than the cookie). A cookie
 *   is no USN vector, and deletions do not come back as tombstones.
 * - Tree delete (1.2.840.113556.1.4.805): slapd knows the control but its
 *   databases refuse it (12), so a second instance, loaded globally
 *
 *     plugin preoperation PATH dc_tree_delete_init
 *
 *   sees the delete first: the entries below the target go, deepest first,
 *   each as the requester (an anonymous requester may delete no tree), and
 *   the control is taken off the request before the database checks it.
 */
#include <lber.h>
#include <ldap.h>
#include <slapi-plugin.h>
#include <stdlib.h>
#include <string.h>

#define DC_OID_SD_FLAGS "1.2.840.113556.1.4.801"
#define DC_OID_SHOW_DELETED "1.2.840.113556.1.4.417"
#define DC_OID_DIRSYNC "1.2.840.113556.1.4.841"
#define DC_OID_TREE_DELETE "1.2.840.113556.1.4.805"
#include "dc_cookie.h"

static char* dc_suffix = NULL;
static void* dc_identity = NULL;

static int dc_internal(Slapi_PBlock* pb)
{
    int internal = 0;
    slapi_pblock_get(pb, SLAPI_IS_INTERNAL_OPERATION, &internal);
    return internal;
}

static LDAPControl** dc_controls(Slapi_PBlock* pb)
{
    LDAPControl** controls = NULL;
    slapi_pblock_get(pb, SLAPI_REQCONTROLS, &controls);
    return controls;
}

/* The value of the security-descriptor flags control is a sequence of one
 * integer, the parts of a descriptor (owner 1, group 2, DACL 4, SACL 8);
 * anything else is refused, so that a client's encoding is checked here.
 * Which parts are read or written is not filtered. */
static int dc_sd_flags_ok(Slapi_PBlock* pb)
{
    struct berval* value = NULL;
    BerElement* ber;
    ber_int_t flags = -1;
    int ok;
    if (!slapi_control_present(dc_controls(pb), DC_OID_SD_FLAGS, &value, NULL))
        return 1;
    ber = value && value->bv_len ? ber_init(value) : NULL;
    ok = ber && ber_scanf(ber, "{i}", &flags) != LBER_ERROR && flags >= 0 && flags <= 15;
    if (ber)
        ber_free(ber, 1);
    if (!ok)
        slapi_send_ldap_result(pb, LDAP_PROTOCOL_ERROR, NULL, "SD flags: not a sequence of one integer 0 to 15", 0,
                               NULL);
    return ok;
}

static int dc_pre_write(Slapi_PBlock* pb)
{
    if (dc_internal(pb))
        return 0;
    return dc_sd_flags_ok(pb) ? 0 : -1;
}

static void dc_add_dirsync_response(Slapi_PBlock* pb);

static int dc_pre_search(Slapi_PBlock* pb)
{
    LDAPControl** controls;
    struct berval* value = NULL;
    char extra[2 * DC_MAX_COOKIE + 64] = "";
    if (dc_internal(pb))
        return 0;
    controls = dc_controls(pb);
    if (!dc_sd_flags_ok(pb))
        return -1;
    if (slapi_control_present(controls, DC_OID_DIRSYNC, &value, NULL)) {
        BerElement* ber = value ? ber_init(value) : NULL;
        ber_int_t flags = 0;
        ber_int_t size = 0;
        struct berval cookie = {0, NULL};
        if (!ber || ber_scanf(ber, "{iim}", &flags, &size, &cookie) == LBER_ERROR ||
            !dc_cookie_ok(cookie.bv_val, cookie.bv_len)) {
            if (ber)
                ber_free(ber, 1);
            slapi_send_ldap_result(pb, LDAP_PROTOCOL_ERROR, NULL, "DirSync: no value or no cookie of this server",
                                   0, NULL);
            return -1;
        }
        if (cookie.bv_len > 0) {
            strcat(extra, "(!(entryCSN<=");
            strncat(extra, cookie.bv_val, cookie.bv_len);
            strcat(extra, "))");
        }
        ber_free(ber, 1);
        dc_add_dirsync_response(pb);
    }
    if (!slapi_control_present(controls, DC_OID_SHOW_DELETED, NULL, NULL))
        strcat(extra, "(!(isDeleted=TRUE))");
    if (extra[0]) {
        Slapi_Filter* filter = NULL;
        Slapi_Filter* more;
        char text[sizeof extra + 4] = "(&";
        strcat(text, extra);
        strcat(text, ")");
        more = slapi_str2filter(text);
        slapi_pblock_get(pb, SLAPI_SEARCH_FILTER, &filter);
        if (more && filter)
            slapi_pblock_set(pb, SLAPI_SEARCH_FILTER, slapi_filter_join(LDAP_FILTER_AND, filter, more));
    }
    return 0;
}

/* The database's contextCSN, or NULL; freed with slapi_ch_free_string. */
static char* dc_context_csn(void)
{
    char* attrs[] = {"contextCSN", NULL};
    Slapi_PBlock* search = slapi_search_internal(dc_suffix, LDAP_SCOPE_BASE, "(objectClass=*)", NULL, attrs, 0);
    Slapi_Entry** entries = NULL;
    char* csn = NULL;
    int rc = -1;
    if (!search)
        return NULL;
    slapi_pblock_get(search, SLAPI_PLUGIN_INTOP_RESULT, &rc);
    slapi_pblock_get(search, SLAPI_PLUGIN_INTOP_SEARCH_ENTRIES, &entries);
    if (rc == LDAP_SUCCESS && entries && entries[0])
        csn = slapi_entry_attr_get_charptr(entries[0], "contextCSN");
    slapi_free_search_results_internal(search);
    slapi_pblock_destroy(search);
    return csn;
}

/* The DirSync response: the contextCSN as of the search's start, so that a
 * change made while the search runs comes again with the next cookie. */
static void dc_add_dirsync_response(Slapi_PBlock* pb)
{
    char* csn;
    BerElement* ber;
    struct berval value = {0, NULL};
    LDAPControl control;
    csn = dc_context_csn();
    ber = ber_alloc_t(LBER_USE_DER);
    if (ber && ber_printf(ber, "{iio}", 0, 0, csn ? csn : "", (ber_len_t)(csn ? strlen(csn) : 0)) != -1 &&
        ber_flatten2(ber, &value, 1) == 0) {
        control.ldctl_oid = DC_OID_DIRSYNC;
        control.ldctl_value = value;
        control.ldctl_iscritical = 0;
        slapi_pblock_set(pb, SLAPI_ADD_RESCONTROL, &control);
        ber_memfree(value.bv_val);
    }
    if (ber)
        ber_free(ber, 1);
    slapi_ch_free_string(&csn);
}

/* Takes the control off the request in place: the array and the control
 * belong to the operation, which frees what it allocated. */
static void dc_drop_control(Slapi_PBlock* pb, char const* oid)
{
    LDAPControl** controls = dc_controls(pb);
    size_t from = 0;
    size_t to = 0;
    if (!controls)
        return;
    for (; controls[from]; ++from) {
        if (controls[from]->ldctl_oid && strcmp(controls[from]->ldctl_oid, oid) == 0)
            continue;
        controls[to++] = controls[from];
    }
    controls[to] = NULL;
}

static int dc_longer_first(void const* a, void const* b)
{
    size_t const la = strlen(*(char* const*)a);
    size_t const lb = strlen(*(char* const*)b);
    return la < lb ? 1 : la > lb ? -1 : 0;
}

static int dc_pre_delete(Slapi_PBlock* pb)
{
    char* target = NULL;
    char* requestor = NULL;
    char* attrs[] = {"1.1", NULL};
    Slapi_PBlock* search;
    Slapi_Entry** entries = NULL;
    char** dns;
    int count = 0;
    int i;
    int rc = -1;
    if (dc_internal(pb) || !slapi_control_present(dc_controls(pb), DC_OID_TREE_DELETE, NULL, NULL))
        return 0;
    slapi_pblock_get(pb, SLAPI_DELETE_TARGET, &target);
    slapi_pblock_get(pb, SLAPI_REQUESTOR_DN, &requestor);
    if (!target)
        return 0;
    if (!requestor || !*requestor) {
        slapi_send_ldap_result(pb, LDAP_INSUFFICIENT_ACCESS, NULL, "tree delete needs a bound requester", 0, NULL);
        return -1;
    }
    search = slapi_search_internal(target, LDAP_SCOPE_SUBTREE, "(objectClass=*)", NULL, attrs, 0);
    if (!search)
        return 0;
    slapi_pblock_get(search, SLAPI_PLUGIN_INTOP_RESULT, &rc);
    slapi_pblock_get(search, SLAPI_PLUGIN_INTOP_SEARCH_ENTRIES, &entries);
    for (count = 0; entries && entries[count]; ++count)
        ;
    dns = (char**)slapi_ch_calloc(count + 1, sizeof(char*));
    for (i = 0; i < count; ++i)
        dns[i] = slapi_ch_strdup(slapi_entry_get_dn(entries[i]));
    slapi_free_search_results_internal(search);
    slapi_pblock_destroy(search);
    /* Deepest first; the target itself, the shortest, is left to the
     * delete that asked. */
    qsort(dns, count, sizeof(char*), dc_longer_first);
    for (i = 0; i + 1 < count; ++i) {
        Slapi_PBlock* del = slapi_pblock_new();
        int result = LDAP_OTHER;
        slapi_delete_internal_set_pb(del, dns[i], NULL, NULL, dc_identity, 0);
        slapi_pblock_set(del, SLAPI_REQUESTOR_DN, requestor);
        slapi_delete_internal_pb(del);
        slapi_pblock_get(del, SLAPI_PLUGIN_INTOP_RESULT, &result);
        slapi_pblock_destroy(del);
        if (result != LDAP_SUCCESS) {
            slapi_send_ldap_result(pb, result, NULL, "tree delete: an entry below could not be deleted", 0, NULL);
            slapi_ch_array_free(dns);
            return -1;
        }
    }
    slapi_ch_array_free(dns);
    dc_drop_control(pb, DC_OID_TREE_DELETE);
    return 0;
}

int dc_plugin_init(Slapi_PBlock* pb)
{
    int argc = 0;
    char** argv = NULL;
    slapi_pblock_get(pb, SLAPI_PLUGIN_ARGC, &argc);
    slapi_pblock_get(pb, SLAPI_PLUGIN_ARGV, &argv);
    if (argc < 1 || !argv || !argv[0])
        return -1;
    dc_suffix = slapi_ch_strdup(argv[0]);
    slapi_pblock_get(pb, SLAPI_PLUGIN_IDENTITY, &dc_identity);
    slapi_register_supported_control(DC_OID_SD_FLAGS,
                                     SLAPI_OPERATION_SEARCH | SLAPI_OPERATION_MODIFY | SLAPI_OPERATION_ADD);
    slapi_register_supported_control(DC_OID_SHOW_DELETED, SLAPI_OPERATION_SEARCH);
    slapi_register_supported_control(DC_OID_DIRSYNC, SLAPI_OPERATION_SEARCH);
    if (slapi_pblock_set(pb, SLAPI_PLUGIN_VERSION, SLAPI_PLUGIN_VERSION_01) != 0 ||
        slapi_pblock_set(pb, SLAPI_PLUGIN_PRE_SEARCH_FN, (void*)dc_pre_search) != 0 ||
        slapi_pblock_set(pb, SLAPI_PLUGIN_PRE_ADD_FN, (void*)dc_pre_write) != 0 ||
        slapi_pblock_set(pb, SLAPI_PLUGIN_PRE_MODIFY_FN, (void*)dc_pre_write) != 0)
        return -1;
    return 0;
}

int dc_tree_delete_init(Slapi_PBlock* pb)
{
    slapi_pblock_get(pb, SLAPI_PLUGIN_IDENTITY, &dc_identity);
    if (slapi_pblock_set(pb, SLAPI_PLUGIN_VERSION, SLAPI_PLUGIN_VERSION_01) != 0 ||
        slapi_pblock_set(pb, SLAPI_PLUGIN_PRE_DELETE_FN, (void*)dc_pre_delete) != 0)
        return -1;
    return 0;
}
