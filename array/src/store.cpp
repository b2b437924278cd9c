#include "store.h"

#include <map>
#include <stdexcept>

namespace kavel::array::store {

namespace {

constexpr const char *kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT OR IGNORE INTO meta (key, value) VALUES ('generation', 1);
CREATE TABLE IF NOT EXISTS luns (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL UNIQUE,
    uuid TEXT NOT NULL UNIQUE,
    size INTEGER NOT NULL,
    backing_file TEXT NOT NULL DEFAULT '',
    thin INTEGER NOT NULL DEFAULT 0,
    used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS volume_space (
    volume TEXT PRIMARY KEY,
    reserved INTEGER NOT NULL,
    luns INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS initiators (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    type TEXT NOT NULL,
    os_type TEXT NOT NULL,
    element_name TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS igroups (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    type TEXT NOT NULL,
    os_type TEXT NOT NULL,
    element_name TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS members (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    igroup TEXT NOT NULL REFERENCES igroups (name) ON DELETE CASCADE,
    initiator TEXT NOT NULL REFERENCES initiators (name),
    UNIQUE (igroup, initiator));
CREATE INDEX IF NOT EXISTS members_by_initiator ON members (initiator);
CREATE TABLE IF NOT EXISTS maps (
    igroup TEXT NOT NULL REFERENCES igroups (name) ON DELETE CASCADE,
    path TEXT NOT NULL REFERENCES luns (path),
    lun_id INTEGER NOT NULL,
    PRIMARY KEY (igroup, path),
    UNIQUE (igroup, lun_id));
CREATE INDEX IF NOT EXISTS maps_by_path ON maps (path);
CREATE TABLE IF NOT EXISTS mgroups (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    name TEXT NOT NULL,
    type TEXT NOT NULL DEFAULT '',
    os_type TEXT NOT NULL DEFAULT '',
    element_name TEXT NOT NULL DEFAULT '',
    delete_on_empty INTEGER NOT NULL DEFAULT 0,
    delete_when_unassociated INTEGER NOT NULL DEFAULT 0,
    consistent_lun_ids INTEGER NOT NULL DEFAULT 1,
    UNIQUE (kind, name));
CREATE TABLE IF NOT EXISTS mgroup_members (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    mgroup TEXT NOT NULL,
    member TEXT NOT NULL,
    UNIQUE (kind, mgroup, member),
    FOREIGN KEY (kind, mgroup) REFERENCES mgroups (kind, name) ON DELETE CASCADE);
CREATE INDEX IF NOT EXISTS mgroup_members_by_member ON mgroup_members (kind, member);
CREATE TABLE IF NOT EXISTS views (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    igroup TEXT NOT NULL UNIQUE REFERENCES igroups (name) ON DELETE CASCADE,
    host_group TEXT NOT NULL,
    port_group TEXT NOT NULL,
    lun_group TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS views_by_host_group ON views (host_group);
CREATE INDEX IF NOT EXISTS views_by_port_group ON views (port_group);
CREATE INDEX IF NOT EXISTS views_by_lun_group ON views (lun_group);
CREATE TABLE IF NOT EXISTS changes (
    generation INTEGER PRIMARY KEY,
    request TEXT NOT NULL,
    fields TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS request_outcomes (
    request_id TEXT PRIMARY KEY,
    generation INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    request TEXT NOT NULL,
    path TEXT NOT NULL,
    uuid TEXT NOT NULL,
    size INTEGER NOT NULL,
    previous_size INTEGER NOT NULL,
    submitted_ms INTEGER NOT NULL,
    duration_ms INTEGER NOT NULL,
    fails_after_ms INTEGER NOT NULL,
    fail_errno INTEGER NOT NULL,
    fail_reason TEXT NOT NULL,
    state TEXT NOT NULL,
    finished_ms INTEGER NOT NULL DEFAULT 0,
    percent INTEGER NOT NULL DEFAULT 0,
    errno INTEGER NOT NULL DEFAULT 0,
    reason TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS running_tasks_by_path ON tasks (path) WHERE state = 'running';
)sql";

// Field names and values cannot hold these control characters (XML 1.0 does not carry them), so they
// separate a change's fields in one column.
constexpr char kNameEnd = '\x1f';
constexpr char kFieldEnd = '\x1e';

std::string encodeFields(const std::vector<std::pair<std::string, std::string>> &fields) {
    std::string encoded;
    for (const auto &[name, value] : fields) encoded += name + kNameEnd + value + kFieldEnd;
    return encoded;
}

std::vector<std::pair<std::string, std::string>> decodeFields(const std::string &encoded) {
    std::vector<std::pair<std::string, std::string>> fields;
    size_t start = 0;
    while (start < encoded.size()) {
        size_t nameEnd = encoded.find(kNameEnd, start);
        size_t fieldEnd = encoded.find(kFieldEnd, start);
        if (nameEnd == std::string::npos || fieldEnd == std::string::npos || nameEnd > fieldEnd) break;
        fields.emplace_back(encoded.substr(start, nameEnd - start), encoded.substr(nameEnd + 1, fieldEnd - nameEnd - 1));
        start = fieldEnd + 1;
    }
    return fields;
}

constexpr const char *kLunColumns = "path, uuid, size, backing_file, thin, used";

Lun lunFrom(const sql::Statement &row) {
    return Lun{row.text(0), row.text(1), static_cast<std::uint64_t>(row.integer(2)), row.text(3), row.integer(4) != 0,
               static_cast<std::uint64_t>(row.integer(5))};
}

// Databases made before LUNs had a provisioning lack its columns: their LUNs are thick.
void addLunSpaceColumns(sql::Connection &db) {
    sql::Statement column(db, "SELECT 1 FROM pragma_table_info('luns') WHERE name = 'thin'");
    if (!column.step())
        db.exec("ALTER TABLE luns ADD COLUMN thin INTEGER NOT NULL DEFAULT 0; "
                "ALTER TABLE luns ADD COLUMN used INTEGER NOT NULL DEFAULT 0;");
}

// What each volume's LUNs take, kept beside them so that a LUN is created or resized without summing
// every LUN; made again from the LUNs each time the database is opened.
void addToVolumeSpace(sql::Connection &db, const std::string &volume, std::int64_t bytes, std::int64_t luns) {
    sql::Statement(db,
                   "INSERT INTO volume_space (volume, reserved, luns) VALUES (?1, ?2, ?3) "
                   "ON CONFLICT (volume) DO UPDATE SET reserved = reserved + ?2, luns = luns + ?3")
        .bind(1, volume)
        .bind(2, bytes)
        .bind(3, luns)
        .run();
    if (luns < 0) sql::Statement(db, "DELETE FROM volume_space WHERE volume = ?1 AND luns <= 0").bind(1, volume).run();
}

void rebuildVolumeSpace(sql::Connection &db) {
    std::map<std::string, std::pair<std::uint64_t, std::int64_t>> space;
    sql::Statement query(db, (std::string("SELECT ") + kLunColumns + " FROM luns").c_str());
    while (query.step()) {
        const Lun lun = lunFrom(query);
        auto &[reserved, count] = space[volumeOf(lun.path)];
        reserved += reservedBytes(lun);
        ++count;
    }
    db.exec("DELETE FROM volume_space");
    for (const auto &[volume, taken] : space)
        addToVolumeSpace(db, volume, static_cast<std::int64_t>(taken.first), taken.second);
}

std::vector<Lun> lunRows(sql::Statement &query) {
    std::vector<Lun> result;
    while (query.step()) result.push_back(lunFrom(query));
    return result;
}

std::vector<LunMap> mapRows(sql::Statement &query) {
    std::vector<LunMap> result;
    while (query.step())
        result.push_back(LunMap{query.text(0), query.text(1), static_cast<unsigned>(query.integer(2))});
    return result;
}

// The first column of every row of a query that takes one text parameter.
std::vector<std::string> textColumn(sql::Connection &db, const char *sql, const std::string &parameter) {
    sql::Statement query(db, sql);
    query.bind(1, parameter);
    std::vector<std::string> result;
    while (query.step()) result.push_back(query.text(0));
    return result;
}

std::vector<std::string> membersOf(sql::Connection &db, const std::string &group) {
    return textColumn(db, "SELECT initiator FROM members WHERE igroup = ?1 ORDER BY seq", group);
}

}  // namespace

void createSchema(sql::Connection &db) {
    sql::Transaction tx(db, true);
    db.exec(kSchema);
    // A database made before initiators had element names gets the column, empty for every initiator.
    sql::Statement column(db, "SELECT 1 FROM pragma_table_info('initiators') WHERE name = 'element_name'");
    if (!column.step()) db.exec("ALTER TABLE initiators ADD COLUMN element_name TEXT NOT NULL DEFAULT ''");
    addLunSpaceColumns(db);
    rebuildVolumeSpace(db);
    tx.commit();
}

std::uint64_t generation(sql::Connection &db) {
    sql::Statement query(db, "SELECT value FROM meta WHERE key = 'generation'");
    return query.step() ? static_cast<std::uint64_t>(query.integer(0)) : 0;
}

void bumpGeneration(sql::Connection &db) {
    sql::Statement(db, "UPDATE meta SET value = value + 1 WHERE key = 'generation'").run();
}

void recordChange(sql::Connection &db, std::uint64_t generation, const std::string &request,
                  const std::vector<std::pair<std::string, std::string>> &fields) {
    sql::Statement(db, "INSERT INTO changes (generation, request, fields) VALUES (?1, ?2, ?3)")
        .bind(1, static_cast<std::int64_t>(generation))
        .bind(2, request)
        .bind(3, encodeFields(fields))
        .run();
    if (generation > kChangesKept && generation % kChangesDroppedTogether == 0)
        sql::Statement(db, "DELETE FROM changes WHERE generation <= ?1")
            .bind(1, static_cast<std::int64_t>(generation - kChangesKept))
            .run();
}

std::optional<std::uint64_t> requestOutcome(sql::Connection &db, const std::string &requestId) {
    sql::Statement query(db, "SELECT generation FROM request_outcomes WHERE request_id = ?1");
    query.bind(1, requestId);
    if (!query.step()) return std::nullopt;
    return static_cast<std::uint64_t>(query.integer(0));
}

void recordRequestOutcome(sql::Connection &db, const std::string &requestId, std::uint64_t generation) {
    sql::Statement(db, "INSERT INTO request_outcomes (request_id, generation) VALUES (?1, ?2)")
        .bind(1, requestId)
        .bind(2, static_cast<std::int64_t>(generation))
        .run();
    sql::Statement(db, "DELETE FROM request_outcomes WHERE rowid <= (SELECT max(rowid) FROM request_outcomes) - ?1")
        .bind(1, static_cast<std::int64_t>(kRequestOutcomesKept))
        .run();
}

std::optional<std::vector<Change>> changesSince(sql::Connection &db, std::uint64_t since) {
    const std::uint64_t current = generation(db);
    if (since > current) return std::nullopt;
    std::vector<Change> changes;
    sql::Statement query(db, "SELECT generation, request, fields FROM changes WHERE generation > ?1 ORDER BY generation");
    query.bind(1, static_cast<std::int64_t>(since));
    while (query.step())
        changes.push_back(Change{static_cast<std::uint64_t>(query.integer(0)), query.text(1), decodeFields(query.text(2))});
    // Every generation from since + 1 on must be there: the first kept one may be later.
    if (current > since && (changes.empty() || changes.front().generation != since + 1)) return std::nullopt;
    return changes;
}

std::string volumeOf(const std::string &path) {
    const size_t end = path.rfind('/');
    if (end == std::string::npos || end == 0) return "/";
    const size_t begin = path.rfind('/', end - 1);
    return path.substr(begin + 1, end - begin - 1);
}

std::uint64_t reservedBytes(const Lun &lun) { return lun.thin ? lun.used : lun.size; }

std::optional<Lun> findLun(sql::Connection &db, const std::string &path) {
    sql::Statement query(db, "SELECT path, uuid, size, backing_file, thin, used FROM luns WHERE path = ?1");
    query.bind(1, path);
    if (!query.step()) return std::nullopt;
    return lunFrom(query);
}

std::optional<Lun> findLunByUuid(sql::Connection &db, const std::string &uuid) {
    sql::Statement query(db, "SELECT path, uuid, size, backing_file, thin, used FROM luns WHERE uuid = ?1");
    query.bind(1, uuid);
    if (!query.step()) return std::nullopt;
    return lunFrom(query);
}

std::vector<Lun> luns(sql::Connection &db) {
    sql::Statement query(db, "SELECT path, uuid, size, backing_file, thin, used FROM luns ORDER BY seq");
    return lunRows(query);
}

void insertLun(sql::Connection &db, const Lun &lun) {
    sql::Statement insert(db, "INSERT INTO luns (path, uuid, size, backing_file, thin, used) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.bind(1, lun.path).bind(2, lun.uuid).bind(3, static_cast<std::int64_t>(lun.size)).bind(4, lun.backingFile);
    insert.bind(5, std::int64_t{lun.thin}).bind(6, static_cast<std::int64_t>(lun.used));
    insert.run();
    addToVolumeSpace(db, volumeOf(lun.path), static_cast<std::int64_t>(reservedBytes(lun)), 1);
}

void deleteLun(sql::Connection &db, const Lun &lun) {
    sql::Statement(db, "DELETE FROM luns WHERE path = ?1").bind(1, lun.path).run();
    addToVolumeSpace(db, volumeOf(lun.path), -static_cast<std::int64_t>(reservedBytes(lun)), -1);
}

void resizeLun(sql::Connection &db, const Lun &before, const Lun &after) {
    sql::Statement(db, "UPDATE luns SET size = ?2, used = ?3 WHERE path = ?1")
        .bind(1, before.path)
        .bind(2, static_cast<std::int64_t>(after.size))
        .bind(3, static_cast<std::int64_t>(after.used))
        .run();
    addToVolumeSpace(db, volumeOf(before.path),
                     static_cast<std::int64_t>(reservedBytes(after)) - static_cast<std::int64_t>(reservedBytes(before)), 0);
}

std::vector<std::pair<std::string, std::uint64_t>> volumeSpace(sql::Connection &db) {
    sql::Statement query(db, "SELECT volume, reserved FROM volume_space ORDER BY volume");
    std::vector<std::pair<std::string, std::uint64_t>> space;
    while (query.step()) space.emplace_back(query.text(0), static_cast<std::uint64_t>(query.integer(1)));
    return space;
}

bool lunIsMapped(sql::Connection &db, const std::string &path) {
    sql::Statement query(db, "SELECT 1 FROM maps WHERE path = ?1 LIMIT 1");
    query.bind(1, path);
    return query.step();
}

std::unordered_set<std::string> mappedLunPaths(sql::Connection &db) {
    sql::Statement query(db, "SELECT DISTINCT path FROM maps");
    std::unordered_set<std::string> paths;
    while (query.step()) paths.insert(query.text(0));
    return paths;
}

std::optional<Initiator> findInitiator(sql::Connection &db, const std::string &name) {
    sql::Statement query(db, "SELECT name, type, os_type, element_name FROM initiators WHERE name = ?1");
    query.bind(1, name);
    if (!query.step()) return std::nullopt;
    return Initiator{query.text(0), query.text(1), query.text(2), query.text(3)};
}

void deleteInitiator(sql::Connection &db, const std::string &name) {
    sql::Statement remove(db, "DELETE FROM initiators WHERE name = ?1");
    remove.bind(1, name);
    remove.run();
}

std::vector<Initiator> initiators(sql::Connection &db) {
    sql::Statement query(db, "SELECT name, type, os_type, element_name FROM initiators ORDER BY seq");
    std::vector<Initiator> result;
    while (query.step()) result.push_back(Initiator{query.text(0), query.text(1), query.text(2), query.text(3)});
    return result;
}

void insertInitiator(sql::Connection &db, const Initiator &initiator) {
    sql::Statement insert(db, "INSERT INTO initiators (name, type, os_type, element_name) VALUES (?1, ?2, ?3, ?4)");
    insert.bind(1, initiator.name).bind(2, initiator.type).bind(3, initiator.osType).bind(4, initiator.elementName).run();
}

std::vector<std::string> groupsOf(sql::Connection &db, const std::string &initiator) {
    return textColumn(db, "SELECT igroup FROM members WHERE initiator = ?1 ORDER BY seq", initiator);
}

std::unordered_map<std::string, std::vector<std::string>> groupsOfEveryInitiator(sql::Connection &db) {
    sql::Statement query(db, "SELECT initiator, igroup FROM members ORDER BY seq");
    std::unordered_map<std::string, std::vector<std::string>> groups;
    while (query.step()) groups[query.text(0)].push_back(query.text(1));
    return groups;
}

std::optional<InitiatorGroup> findGroupWithoutMembers(sql::Connection &db, const std::string &name) {
    sql::Statement query(db, "SELECT name, type, os_type, element_name FROM igroups WHERE name = ?1");
    query.bind(1, name);
    if (!query.step()) return std::nullopt;
    return InitiatorGroup{query.text(0), query.text(1), query.text(2), query.text(3), {}};
}

std::optional<InitiatorGroup> findGroup(sql::Connection &db, const std::string &name) {
    auto group = findGroupWithoutMembers(db, name);
    if (group) group->members = membersOf(db, name);
    return group;
}

bool isMember(sql::Connection &db, const std::string &group, const std::string &initiator) {
    sql::Statement query(db, "SELECT 1 FROM members WHERE igroup = ?1 AND initiator = ?2");
    query.bind(1, group).bind(2, initiator);
    return query.step();
}

std::vector<InitiatorGroup> groups(sql::Connection &db) {
    std::vector<InitiatorGroup> result;
    sql::Statement query(db, "SELECT name, type, os_type, element_name FROM igroups ORDER BY seq");
    while (query.step()) result.push_back(InitiatorGroup{query.text(0), query.text(1), query.text(2), query.text(3), {}});
    // Members in one pass, so that listing many groups stays linear.
    sql::Statement members(db,
                           "SELECT m.igroup, m.initiator FROM members m JOIN igroups g ON g.name = m.igroup "
                           "ORDER BY g.seq, m.seq");
    size_t index = 0;
    while (members.step()) {
        std::string group = members.text(0);
        while (index < result.size() && result[index].name != group) ++index;
        if (index == result.size()) break;
        result[index].members.push_back(members.text(1));
    }
    return result;
}

void insertGroup(sql::Connection &db, const InitiatorGroup &group) {
    sql::Statement insert(db, "INSERT INTO igroups (name, type, os_type, element_name) VALUES (?1, ?2, ?3, ?4)");
    insert.bind(1, group.name).bind(2, group.type).bind(3, group.osType).bind(4, group.elementName).run();
    for (const std::string &member : group.members) addMember(db, group.name, member);
}

void deleteGroup(sql::Connection &db, const std::string &name) {
    sql::Statement(db, "DELETE FROM igroups WHERE name = ?1").bind(1, name).run();
}

void setElementName(sql::Connection &db, const std::string &group, const std::string &elementName) {
    sql::Statement(db, "UPDATE igroups SET element_name = ?2 WHERE name = ?1").bind(1, group).bind(2, elementName).run();
}

void addMember(sql::Connection &db, const std::string &group, const std::string &initiator) {
    sql::Statement(db, "INSERT INTO members (igroup, initiator) VALUES (?1, ?2)").bind(1, group).bind(2, initiator).run();
}

void removeMember(sql::Connection &db, const std::string &group, const std::string &initiator) {
    sql::Statement(db, "DELETE FROM members WHERE igroup = ?1 AND initiator = ?2").bind(1, group).bind(2, initiator).run();
}

std::vector<LunMap> maps(sql::Connection &db) {
    sql::Statement query(db,
                         "SELECT m.igroup, m.path, m.lun_id FROM maps m JOIN igroups g ON g.name = m.igroup "
                         "ORDER BY g.seq, m.lun_id");
    return mapRows(query);
}

std::vector<LunMap> mapsOfGroup(sql::Connection &db, const std::string &group) {
    sql::Statement query(db, "SELECT igroup, path, lun_id FROM maps WHERE igroup = ?1 ORDER BY lun_id");
    query.bind(1, group);
    return mapRows(query);
}

std::optional<LunMap> findMap(sql::Connection &db, const std::string &group, const std::string &path) {
    sql::Statement query(db, "SELECT igroup, path, lun_id FROM maps WHERE igroup = ?1 AND path = ?2");
    query.bind(1, group).bind(2, path);
    std::vector<LunMap> found = mapRows(query);
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::vector<LunMap> mapsOfLun(sql::Connection &db, const std::string &path) {
    sql::Statement query(db,
                         "SELECT m.igroup, m.path, m.lun_id FROM maps m JOIN igroups g ON g.name = m.igroup "
                         "WHERE m.path = ?1 ORDER BY g.seq");
    query.bind(1, path);
    return mapRows(query);
}

void insertMap(sql::Connection &db, const LunMap &map) {
    sql::Statement insert(db, "INSERT INTO maps (igroup, path, lun_id) VALUES (?1, ?2, ?3)");
    insert.bind(1, map.group).bind(2, map.path).bind(3, static_cast<std::int64_t>(map.lunId)).run();
}

namespace {

std::vector<SeenMap> seenMapRows(sql::Statement &query) {
    std::vector<SeenMap> result;
    while (query.step())
        result.push_back(SeenMap{query.text(0), LunMap{query.text(1), query.text(2), static_cast<unsigned>(query.integer(3))}});
    return result;
}

}  // namespace

std::vector<SeenMap> mapsSharingInitiatorsWith(sql::Connection &db, const std::string &group) {
    sql::Statement query(db,
                         "SELECT b.initiator, m.igroup, m.path, m.lun_id FROM members a "
                         "JOIN members b ON b.initiator = a.initiator AND b.igroup <> a.igroup "
                         "JOIN maps m ON m.igroup = b.igroup WHERE a.igroup = ?1");
    query.bind(1, group);
    return seenMapRows(query);
}

std::vector<SeenMap> mapsSeenBy(sql::Connection &db, const std::string &initiator) {
    sql::Statement query(db,
                         "SELECT b.initiator, m.igroup, m.path, m.lun_id FROM members b "
                         "JOIN maps m ON m.igroup = b.igroup WHERE b.initiator = ?1");
    query.bind(1, initiator);
    return seenMapRows(query);
}

void deleteMap(sql::Connection &db, const std::string &group, const std::string &path) {
    sql::Statement(db, "DELETE FROM maps WHERE igroup = ?1 AND path = ?2").bind(1, group).bind(2, path).run();
}

namespace {

constexpr const char *kMaskingGroupColumns =
    "kind, name, type, os_type, element_name, delete_on_empty, delete_when_unassociated, consistent_lun_ids";

MaskingGroup maskingGroupFrom(const sql::Statement &row) {
    return MaskingGroup{row.text(0), row.text(1), row.text(2), row.text(3), row.text(4),
                        row.integer(5) != 0, row.integer(6) != 0, row.integer(7) != 0, {}};
}

// The views column that names a group of the kind; the kinds are fixed names, never a client's text.
const char *viewColumn(const std::string &kind) {
    if (kind == "host") return "host_group";
    if (kind == "port") return "port_group";
    if (kind == "lun") return "lun_group";
    throw std::logic_error("no masking group kind '" + kind + "'");
}

std::vector<View> viewRows(sql::Statement &query) {
    std::vector<View> result;
    while (query.step()) result.push_back(View{query.text(0), query.text(1), query.text(2), query.text(3)});
    return result;
}

}  // namespace

std::optional<MaskingGroup> findMaskingGroup(sql::Connection &db, const std::string &kind, const std::string &name) {
    const std::string sql = std::string("SELECT ") + kMaskingGroupColumns + " FROM mgroups WHERE kind = ?1 AND name = ?2";
    sql::Statement query(db, sql.c_str());
    query.bind(1, kind).bind(2, name);
    if (!query.step()) return std::nullopt;
    MaskingGroup group = maskingGroupFrom(query);
    sql::Statement members(db, "SELECT member FROM mgroup_members WHERE kind = ?1 AND mgroup = ?2 ORDER BY seq");
    members.bind(1, kind).bind(2, name);
    while (members.step()) group.members.push_back(members.text(0));
    return group;
}

std::vector<MaskingGroup> maskingGroups(sql::Connection &db, const std::string &kind) {
    const std::string sql = std::string("SELECT ") + kMaskingGroupColumns + " FROM mgroups WHERE ?1 = '' OR kind = ?1 ORDER BY seq";
    sql::Statement query(db, sql.c_str());
    query.bind(1, kind);
    std::vector<MaskingGroup> result;
    std::map<std::pair<std::string, std::string>, size_t> index;
    while (query.step()) {
        result.push_back(maskingGroupFrom(query));
        index[{result.back().kind, result.back().name}] = result.size() - 1;
    }
    // Members in one pass, so that listing many groups stays linear.
    sql::Statement members(db, "SELECT kind, mgroup, member FROM mgroup_members WHERE ?1 = '' OR kind = ?1 ORDER BY seq");
    members.bind(1, kind);
    while (members.step())
        if (auto found = index.find({members.text(0), members.text(1)}); found != index.end())
            result[found->second].members.push_back(members.text(2));
    return result;
}

void insertMaskingGroup(sql::Connection &db, const MaskingGroup &group) {
    const std::string sql =
        std::string("INSERT INTO mgroups (") + kMaskingGroupColumns + ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
    sql::Statement(db, sql.c_str())
        .bind(1, group.kind)
        .bind(2, group.name)
        .bind(3, group.type)
        .bind(4, group.osType)
        .bind(5, group.elementName)
        .bind(6, std::int64_t{group.deleteOnEmpty})
        .bind(7, std::int64_t{group.deleteWhenUnassociated})
        .bind(8, std::int64_t{group.consistentLunIds})
        .run();
    for (const std::string &member : group.members) addMaskingGroupMember(db, group.kind, group.name, member);
}

void updateMaskingGroupSettings(sql::Connection &db, const MaskingGroup &group) {
    sql::Statement(db,
                   "UPDATE mgroups SET element_name = ?3, delete_on_empty = ?4, delete_when_unassociated = ?5, "
                   "consistent_lun_ids = ?6 WHERE kind = ?1 AND name = ?2")
        .bind(1, group.kind)
        .bind(2, group.name)
        .bind(3, group.elementName)
        .bind(4, std::int64_t{group.deleteOnEmpty})
        .bind(5, std::int64_t{group.deleteWhenUnassociated})
        .bind(6, std::int64_t{group.consistentLunIds})
        .run();
}

void deleteMaskingGroup(sql::Connection &db, const std::string &kind, const std::string &name) {
    sql::Statement(db, "DELETE FROM mgroups WHERE kind = ?1 AND name = ?2").bind(1, kind).bind(2, name).run();
}

void addMaskingGroupMember(sql::Connection &db, const std::string &kind, const std::string &group, const std::string &member) {
    sql::Statement(db, "INSERT INTO mgroup_members (kind, mgroup, member) VALUES (?1, ?2, ?3)")
        .bind(1, kind)
        .bind(2, group)
        .bind(3, member)
        .run();
}

void removeMaskingGroupMember(sql::Connection &db, const std::string &kind, const std::string &group,
                              const std::string &member) {
    sql::Statement(db, "DELETE FROM mgroup_members WHERE kind = ?1 AND mgroup = ?2 AND member = ?3")
        .bind(1, kind)
        .bind(2, group)
        .bind(3, member)
        .run();
}

std::vector<std::string> maskingGroupsWithMember(sql::Connection &db, const std::string &kind, const std::string &member) {
    sql::Statement query(db, "SELECT mgroup FROM mgroup_members WHERE kind = ?1 AND member = ?2 ORDER BY seq");
    query.bind(1, kind).bind(2, member);
    std::vector<std::string> result;
    while (query.step()) result.push_back(query.text(0));
    return result;
}

std::optional<View> findView(sql::Connection &db, const std::string &group) {
    sql::Statement query(db, "SELECT igroup, host_group, port_group, lun_group FROM views WHERE igroup = ?1");
    query.bind(1, group);
    std::vector<View> found = viewRows(query);
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::vector<View> views(sql::Connection &db) {
    sql::Statement query(db, "SELECT igroup, host_group, port_group, lun_group FROM views ORDER BY seq");
    return viewRows(query);
}

std::vector<View> viewsOfMaskingGroup(sql::Connection &db, const std::string &kind, const std::string &name) {
    const std::string sql = std::string("SELECT igroup, host_group, port_group, lun_group FROM views WHERE ") +
                            viewColumn(kind) + " = ?1 ORDER BY seq";
    sql::Statement query(db, sql.c_str());
    query.bind(1, name);
    return viewRows(query);
}

void insertView(sql::Connection &db, const View &view) {
    sql::Statement(db, "INSERT INTO views (igroup, host_group, port_group, lun_group) VALUES (?1, ?2, ?3, ?4)")
        .bind(1, view.group)
        .bind(2, view.hostGroup)
        .bind(3, view.portGroup)
        .bind(4, view.lunGroup)
        .run();
}

void setViewGroup(sql::Connection &db, const std::string &view, const std::string &kind, const std::string &name) {
    const std::string sql = std::string("UPDATE views SET ") + viewColumn(kind) + " = ?2 WHERE igroup = ?1";
    sql::Statement(db, sql.c_str())
        .bind(1, view)
        .bind(2, name)
        .run();
}

State dump(sql::Connection &db) {
    return State{luns(db), initiators(db), groups(db), maps(db), maskingGroups(db, ""), views(db)};
}

void clear(sql::Connection &db) {
    db.exec("DELETE FROM views; DELETE FROM mgroup_members; DELETE FROM mgroups; DELETE FROM maps; DELETE FROM members; "
            "DELETE FROM igroups; DELETE FROM initiators; DELETE FROM luns; DELETE FROM volume_space; DELETE FROM tasks;");
}

// ---- tasks

namespace {

constexpr const char *kTaskColumns =
    "id, request, path, uuid, size, previous_size, submitted_ms, duration_ms, fails_after_ms, fail_errno, fail_reason, "
    "state, finished_ms, percent, errno, reason";

Task taskFrom(const sql::Statement &row) {
    Task task;
    task.id = static_cast<std::uint64_t>(row.integer(0));
    task.request = row.text(1);
    task.path = row.text(2);
    task.uuid = row.text(3);
    task.size = static_cast<std::uint64_t>(row.integer(4));
    task.previousSize = static_cast<std::uint64_t>(row.integer(5));
    task.submittedMs = row.integer(6);
    task.durationMs = row.integer(7);
    task.failsAfterMs = row.integer(8);
    task.failErrorNumber = static_cast<unsigned>(row.integer(9));
    task.failReason = row.text(10);
    task.state = row.text(11);
    task.finishedMs = row.integer(12);
    task.percent = static_cast<unsigned>(row.integer(13));
    task.errorNumber = static_cast<unsigned>(row.integer(14));
    task.reason = row.text(15);
    return task;
}

std::vector<Task> taskRows(sql::Connection &db, const std::string &where) {
    sql::Statement query(db, (std::string("SELECT ") + kTaskColumns + " FROM tasks " + where + " ORDER BY id").c_str());
    std::vector<Task> result;
    while (query.step()) result.push_back(taskFrom(query));
    return result;
}

}  // namespace

std::uint64_t insertTask(sql::Connection &db, const Task &task) {
    sql::Statement(db,
                   "INSERT INTO tasks (request, path, uuid, size, previous_size, submitted_ms, duration_ms, "
                   "fails_after_ms, fail_errno, fail_reason, state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
        .bind(1, task.request)
        .bind(2, task.path)
        .bind(3, task.uuid)
        .bind(4, static_cast<std::int64_t>(task.size))
        .bind(5, static_cast<std::int64_t>(task.previousSize))
        .bind(6, task.submittedMs)
        .bind(7, task.durationMs)
        .bind(8, task.failsAfterMs)
        .bind(9, static_cast<std::int64_t>(task.failErrorNumber))
        .bind(10, task.failReason)
        .bind(11, task.state)
        .run();
    return static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db.handle()));
}

std::optional<Task> findTask(sql::Connection &db, std::uint64_t id) {
    sql::Statement query(db, (std::string("SELECT ") + kTaskColumns + " FROM tasks WHERE id = ?1").c_str());
    query.bind(1, static_cast<std::int64_t>(id));
    if (!query.step()) return std::nullopt;
    return taskFrom(query);
}

std::optional<Task> runningTaskOf(sql::Connection &db, const std::string &path) {
    sql::Statement query(db, (std::string("SELECT ") + kTaskColumns + " FROM tasks WHERE path = ?1 AND state = 'running'").c_str());
    query.bind(1, path);
    if (!query.step()) return std::nullopt;
    return taskFrom(query);
}

std::vector<Task> tasks(sql::Connection &db) { return taskRows(db, ""); }
std::vector<Task> runningTasks(sql::Connection &db) { return taskRows(db, "WHERE state = 'running'"); }

void endTask(sql::Connection &db, const Task &task) {
    sql::Statement(db, "UPDATE tasks SET state = ?2, finished_ms = ?3, percent = ?4, errno = ?5, reason = ?6 WHERE id = ?1")
        .bind(1, static_cast<std::int64_t>(task.id))
        .bind(2, task.state)
        .bind(3, task.finishedMs)
        .bind(4, static_cast<std::int64_t>(task.percent))
        .bind(5, static_cast<std::int64_t>(task.errorNumber))
        .bind(6, task.reason)
        .run();
}

void deleteTask(sql::Connection &db, std::uint64_t id) {
    sql::Statement(db, "DELETE FROM tasks WHERE id = ?1").bind(1, static_cast<std::int64_t>(id)).run();
}

std::size_t deleteTasksFinishedBefore(sql::Connection &db, std::int64_t ms) {
    sql::Statement(db, "DELETE FROM tasks WHERE state <> 'running' AND finished_ms < ?1").bind(1, ms).run();
    return static_cast<std::size_t>(sqlite3_changes(db.handle()));
}

}  // namespace kavel::array::store
