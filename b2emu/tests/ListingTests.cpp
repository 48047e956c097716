// Listing order, paging, prefixes and delimiters, hide markers.

#include "EmuFixture.h"

#include <algorithm>

namespace b2emu::test {
namespace {

// Each test gets a fresh bucket, so listings hold only what the test put there.
class Listing : public EmuTest {
protected:
    std::string bucket = makeBucket("listing-bucket");

    // Pages through a listing with the given page size and returns every row's "name" or "name@id".
    std::vector<std::string> pageAll(const std::string& op, json request, int pageSize, bool withIds)
    {
        std::vector<std::string> out;
        request["bucketId"] = bucket;
        // Every call asks for the same page size, so a page larger than pageSize is caught below.
        request["maxFileCount"] = pageSize;
        // The guard caps the loop at 1000 pages in case a cursor never reaches null.
        for (int guard = 0; guard < 1000; ++guard) {
            Reply r = call(op, request);
            EXPECT_EQ(r.status, 200) << r.raw.body;
            EXPECT_LE(r.body["files"].size(), static_cast<size_t>(pageSize));
            // Folder rows have a null fileId, so they are recorded by name alone even when withIds
            // is set.
            for (const auto& f : r.body["files"])
                out.push_back(withIds && f["fileId"].is_string()
                                  ? f["fileName"].get<std::string>() + "@" + f["fileId"].get<std::string>()
                                  : f["fileName"].get<std::string>());
            if (r.body["nextFileName"].is_null())
                return out;
            request["startFileName"] = r.body["nextFileName"];
            // Versions need both cursors, so a page boundary inside one name's versions resumes at
            // the right version.
            if (op == "b2_list_file_versions")
                request["startFileId"] = r.body["nextFileId"];
        }
        ADD_FAILURE() << "listing did not end";
        return out;
    }
};

TEST_F(Listing, NamesSortByUtf8BytesAndShowOnlyTheNewestVisibleVersion)
{
    // Byte order puts "B" (0x42) before "a" (0x61), "a-" (0x2D) before "a/b" (0x2F), and the name
    // starting with byte 0xC3 after every ASCII name.
    for (const char* n : {"b", "a", "B", "\xC3\xA9t\xC3\xA9", "a/b", "a-"})
        put(bucket, n);
    put(bucket, "b", "newer");
    Reply r = call("b2_list_file_names", {{"bucketId", bucket}});
    ASSERT_EQ(r.status, 200) << r.raw.body;
    EXPECT_EQ(names(r.body["files"]), (std::vector<std::string>{"B", "a", "a-", "a/b", "b", "\xC3\xA9t\xC3\xA9"}));
    EXPECT_EQ(r.body["files"][4]["contentLength"], 5);  // "newer"
    EXPECT_TRUE(r.body["nextFileName"].is_null());
}

TEST_F(Listing, VersionsComeNewestFirstWithinAName)
{
    const std::string v1 = put(bucket, "f", "1");
    const std::string v2 = put(bucket, "f", "22");
    const std::string v3 = put(bucket, "f", "333");
    // "e" sorts before "f", so it comes first, even though it was uploaded last.
    put(bucket, "e");
    Reply r = call("b2_list_file_versions", {{"bucketId", bucket}});
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body["files"].size(), 4u);
    EXPECT_EQ(r.body["files"][0]["fileName"], "e");
    EXPECT_EQ(r.body["files"][1]["fileId"], v3);
    EXPECT_EQ(r.body["files"][2]["fileId"], v2);
    EXPECT_EQ(r.body["files"][3]["fileId"], v1);
}

TEST_F(Listing, PagingVisitsEveryRowOnceWhateverThePageSize)
{
    // i % 3 spreads seven uploads as three versions of name0 and two each of name1 and name2; with
    // zz this gives 8 versions under 4 names, each of a different length.
    for (int i = 0; i < 7; ++i)
        put(bucket, "name" + std::to_string(i % 3), std::string(static_cast<size_t>(i + 1), 'x'));
    put(bucket, "zz");
    // 10000 is the largest page size accepted (see MaxFileCountLimits), so one call returns
    // everything as the reference result.
    const auto allVersions = pageAll("b2_list_file_versions", json::object(), 10000, true);
    ASSERT_EQ(allVersions.size(), 8u);
    const auto allNames = pageAll("b2_list_file_names", json::object(), 10000, false);
    ASSERT_EQ(allNames.size(), 4u);
    for (int size : {1, 2, 3, 5}) {
        // One name's versions split across pages must still come back complete and in order.
        EXPECT_EQ(pageAll("b2_list_file_versions", json::object(), size, true), allVersions) << "page size " << size;
        EXPECT_EQ(pageAll("b2_list_file_names", json::object(), size, false), allNames) << "page size " << size;
    }
}

TEST_F(Listing, MaxFileCountLimits)
{
    put(bucket, "a");
    struct Case {
        json count;
        long status;
        std::string code;
    } cases[] = {{0, 200, ""}, {10000, 200, ""}, {10001, 400, "out_of_range"}, {-1, 400, "bad_request"}};
    // 0 and 10000 are accepted; one more than the maximum is out_of_range, while a negative count
    // is a bad request.
    for (const auto& c : cases) {
        Reply r = call("b2_list_file_names", {{"bucketId", bucket}, {"maxFileCount", c.count}});
        EXPECT_EQ(r.status, c.status) << c.count;
        EXPECT_EQ(r.code(), c.code) << c.count;
    }
}

TEST_F(Listing, PrefixAndDelimiterGiveFolderRows)
{
    for (const char* n : {"photos/alice.jpg", "photos/alfred.jpg", "photos/cats/fluffy.jpg", "photos/cats/mittens.jpg",
                          "photos/dogs/spot.jpg", "photos/lilly.jpg"})
        put(bucket, n);
    struct Case {
        std::string prefix;
        std::optional<std::string> delimiter;
        std::vector<std::string> rows;
    } cases[] = {
        {"photos/c", {}, {"photos/cats/fluffy.jpg", "photos/cats/mittens.jpg"}},
        {"", "/", {"photos/"}},
        {"photos/", "/",
         {"photos/alfred.jpg", "photos/alice.jpg", "photos/cats/", "photos/dogs/", "photos/lilly.jpg"}},
        {"photos/c", "/", {"photos/cats/"}},
        {"photos/cats/", "/", {"photos/cats/fluffy.jpg", "photos/cats/mittens.jpg"}},
    };
    // Each case runs on both operations with a page size of 100 and of 1, so a folder row standing
    // for several files still appears once per listing.
    for (const auto& c : cases) {
        json request = {{"prefix", c.prefix}};
        if (c.delimiter)
            request["delimiter"] = *c.delimiter;
        for (const char* op : {"b2_list_file_names", "b2_list_file_versions"}) {
            EXPECT_EQ(pageAll(op, request, 100, false), c.rows) << op << " prefix " << c.prefix;
            EXPECT_EQ(pageAll(op, request, 1, false), c.rows) << op << " paged, prefix " << c.prefix;
        }
    }
    // The third row is "photos/cats/", which sorts between alice.jpg and lilly.jpg.
    Reply r = call("b2_list_file_names", {{"bucketId", bucket}, {"prefix", "photos/"}, {"delimiter", "/"}});
    EXPECT_EQ(r.body["files"][2]["action"], "folder");
    EXPECT_TRUE(r.body["files"][2]["fileId"].is_null());
    // A delimiter of two characters is refused.
    EXPECT_EQ(call("b2_list_file_names", {{"bucketId", bucket}, {"delimiter", "//"}}).status, 400);
}

TEST_F(Listing, HideMarkersHideNamesUntilDeleted)
{
    const std::string older = put(bucket, "doc.txt", "v1");
    put(bucket, "other.txt");
    // Hiding adds a new version with action "hide" and length 0 rather than removing anything.
    Reply hidden = call("b2_hide_file", {{"bucketId", bucket}, {"fileName", "doc.txt"}});
    ASSERT_EQ(hidden.status, 200) << hidden.raw.body;
    EXPECT_EQ(hidden.body["action"], "hide");
    EXPECT_EQ(hidden.body["contentLength"], 0);
    EXPECT_EQ(names(call("b2_list_file_names", {{"bucketId", bucket}}).body["files"]),
              std::vector<std::string>{"other.txt"});
    Reply versions = call("b2_list_file_versions", {{"bucketId", bucket}, {"prefix", "doc"}});
    ASSERT_EQ(versions.body["files"].size(), 2u);
    EXPECT_EQ(versions.body["files"][0]["action"], "hide");
    EXPECT_EQ(versions.body["files"][1]["fileId"], older);

    // A name whose newest version is already a marker cannot be hidden again; a name with no
    // versions gives no_such_file.
    EXPECT_EQ(call("b2_hide_file", {{"bucketId", bucket}, {"fileName", "doc.txt"}}).code(), "already_hidden");
    EXPECT_EQ(call("b2_hide_file", {{"bucketId", bucket}, {"fileName", "nothing"}}).code(), "no_such_file");
    EXPECT_EQ(download("/file/listing-bucket/doc.txt").status, 404);

    // Deleting the marker itself makes the older upload the newest version again, so the name
    // shows up and downloads once more.
    Reply del = call("b2_delete_file_version",
                     {{"fileName", "doc.txt"}, {"fileId", hidden.body["fileId"].get<std::string>()}});
    ASSERT_EQ(del.status, 200);
    EXPECT_EQ(names(call("b2_list_file_names", {{"bucketId", bucket}}).body["files"]),
              (std::vector<std::string>{"doc.txt", "other.txt"}));
    EXPECT_EQ(download("/file/listing-bucket/doc.txt").raw.body, "v1");
}

TEST_F(Listing, StartFileNameIsInclusiveAndStartFileIdNeedsAName)
{
    for (const char* n : {"a", "b", "c"})
        put(bucket, n);
    // startFileName is inclusive when the name exists; "bb" does not exist, so the listing starts
    // at the next name, "c".
    Reply r = call("b2_list_file_names", {{"bucketId", bucket}, {"startFileName", "b"}});
    EXPECT_EQ(names(r.body["files"]), (std::vector<std::string>{"b", "c"}));
    r = call("b2_list_file_names", {{"bucketId", bucket}, {"startFileName", "bb"}});
    EXPECT_EQ(names(r.body["files"]), std::vector<std::string>{"c"});
    // startFileId without startFileName is a bad request.
    EXPECT_EQ(call("b2_list_file_versions", {{"bucketId", bucket}, {"startFileId", "4_zx"}}).status, 400);
}

TEST_F(Listing, QueryParametersWorkLikeJsonMembers)
{
    put(bucket, "a");
    put(bucket, "b");
    // Query parameters are read the same way as JSON members, including numbers such as
    // maxFileCount.
    Reply r = toReply(http("GET",
                           emu.baseURL() + "/b2api/v4/b2_list_file_names?bucketId=" + bucket + "&maxFileCount=1",
                           {"Authorization: " + token}));
    ASSERT_EQ(r.status, 200) << r.raw.body;
    EXPECT_EQ(names(r.body["files"]), std::vector<std::string>{"a"});
    EXPECT_EQ(r.body["nextFileName"], "b");
}

TEST_F(Listing, ChunkedJsonBodiesAreRead)
{
    put(bucket, "a");
    // The header makes libcurl send the body in chunks with no Content-Length.
    Reply r = toReply(http("POST", emu.baseURL() + "/b2api/v4/b2_list_file_names",
                           {"Authorization: " + token, "Transfer-Encoding: chunked"},
                           json{{"bucketId", bucket}}.dump()));
    ASSERT_EQ(r.status, 200) << r.raw.body;
    EXPECT_EQ(names(r.body["files"]), std::vector<std::string>{"a"});
    // Uploads need Content-Length.
    Reply url = call("b2_get_upload_url", {{"bucketId", bucket}});
    Reply up = toReply(http("POST", url.body["uploadUrl"],
                            {"Authorization: " + url.body["authorizationToken"].get<std::string>(), "X-Bz-File-Name: c",
                             "Content-Type: text/plain", "X-Bz-Content-Sha1: do_not_verify", "Transfer-Encoding: chunked"},
                            "body"));
    // The upload endpoint refuses a chunked body with 400.
    EXPECT_EQ(up.status, 400);
}

TEST_F(Listing, DirectlyStoredVersionsCarryTheirEncryption)
{
    // putFile stores straight into the bucket; the pair gives the encryption mode and a second
    // value, which is empty for SSE-B2.
    emu.putFile(bucket, "b2.txt", "x", {}, "text/plain", {"SSE-B2", ""});
    emu.putFile(bucket, "c.txt", "x", {}, "text/plain", {"SSE-C", "bWQ1bWQ1bWQ1bWQ1bWQ1bQ=="});
    emu.putFile(bucket, "plain.txt", "x");
    emu.loadSeed(R"({"accounts": [{"buckets": [{"bucketName": "seeded-sse", "files": [
        {"fileName": "s.txt", "serverSideEncryption": {"mode": "SSE-C", "customerKeyMd5": "bWQ1"}}]}],
        "keys": [{"keyName": "lister", "applicationKeyId": "004bbbbbbbbbbbb0000000099",
                  "applicationKey": "K004seededlister", "capabilities": ["listFiles", "listBuckets"],
                  "bucketNames": ["seeded-sse"]}]}]})");
    Reply auth = authorize("004bbbbbbbbbbbb0000000099", "K004seededlister");
    ASSERT_EQ(auth.status, 200) << auth.raw.body;
    Reply seeded = call("b2_list_file_versions",
                        {{"bucketId", auth.body["apiInfo"]["storageApi"]["allowed"]["buckets"][0]["id"]}},
                        auth.body["authorizationToken"].get<std::string>());
    ASSERT_EQ(seeded.status, 200) << seeded.raw.body;
    EXPECT_EQ(seeded.body["files"][0]["serverSideEncryption"]["mode"], "SSE-C");
    Reply r = call("b2_list_file_versions", {{"bucketId", bucket}});
    ASSERT_EQ(r.status, 200) << r.raw.body;
    ASSERT_EQ(r.body["files"].size(), 3u);
    // Rows come in name order: b2.txt, c.txt, then plain.txt.
    EXPECT_EQ(r.body["files"][0]["serverSideEncryption"]["mode"], "SSE-B2");
    EXPECT_EQ(r.body["files"][1]["serverSideEncryption"]["mode"], "SSE-C");
    EXPECT_FALSE(r.body["files"][2].contains("serverSideEncryption")); // B2 leaves it out when unencrypted
    // An unknown mode is rejected with std::invalid_argument before anything is stored.
    EXPECT_THROW(emu.putFile(bucket, "bad.txt", "x", {}, "text/plain", {"SSE-X", ""}), std::invalid_argument);
}

TEST_F(Listing, NamesAndInfoThatJsonMustEscapeComeBackAsStored)
{
    const std::vector<std::string> stored = {"back\\slash", "quote\"d", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x93\x84", "sl/ash\\\""};
    // Every name gets the same info, with quote, backslash, newline, tab and a 0x01 control byte,
    // all of which JSON must escape.
    for (const std::string& name : stored)
        emu.putFile(bucket, name, "x", {{"note", "say \"hi\"\\\n\ttab \x01"}}, "text/plain");
    std::vector<std::string> sorted = stored;
    // std::sort compares std::string bytes as unsigned char, which matches the byte order the
    // listing uses.
    std::sort(sorted.begin(), sorted.end());
    for (const char* op : {"b2_list_file_names", "b2_list_file_versions"}) {
        SCOPED_TRACE(op);
        // Pages of one: every name also travels back as the next page's cursor.
        EXPECT_EQ(pageAll(op, json::object(), 1, false), sorted);
        Reply r = call(op, {{"bucketId", bucket}});
        ASSERT_EQ(r.status, 200) << r.raw.body;
        ASSERT_EQ(r.body["files"].size(), stored.size());
        // Index 0 serves for all names, since each stored version has the same info and content
        // type.
        EXPECT_EQ(r.body["files"][0]["fileInfo"]["note"], "say \"hi\"\\\n\ttab \x01");
        EXPECT_EQ(r.body["files"][0]["contentType"], "text/plain");
    }
}

}  // namespace
}  // namespace b2emu::test
