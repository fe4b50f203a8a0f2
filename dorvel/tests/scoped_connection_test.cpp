// The holder of a grabbed connection: it hands its connection back exactly
// once, wherever the connection travels, and not at all once released.

#include <gtest/gtest.h>

#include "dorvel/connection.h"
#include "dorvel/object_creator.h"

namespace {

// A connection that counts how often it is handed back.
class CountingConnection : public Dorvel::IDBConnection {
public:
    // The calls the holder tests do not look at do nothing; SetFree, the hand-back, just counts.
    void StartTransaction() override {}
    void Commit() override {}
    void Rollback() override {}
    void SetFree() override { ++handedBack; }
    SmartPtr<Dorvel::IDBObjectCreator> GetDBObjectCreator() override { return {}; }
    void ReConnect(ULONG) override {}
    int handedBack = 0;
};

// Returns a named local by value. Whether the compiler builds it in place or transfers it, the
// local's end must not hand the connection back.
Dorvel::CScopedDBConnection Returned(Dorvel::IDBConnection* connection)
{
    Dorvel::CScopedDBConnection holder(connection);
    return holder;
}

TEST(ScopedConnection, ReturnedByValueHandsBackOnceWhenTheCallersHolderGoes)
{
    CountingConnection c;
    {
        Dorvel::CScopedDBConnection received = Returned(&c);
        EXPECT_EQ(c.handedBack, 0);
        EXPECT_EQ(received.Get(), &c);
        EXPECT_EQ(received.operator->(), &c);
        // Copying takes the connection over and empties the source. Two holders end with this
        // scope, yet one hand-back is expected.
        Dorvel::CScopedDBConnection moved(received);
        EXPECT_EQ(received.Get(), nullptr);
        EXPECT_EQ(c.handedBack, 0);
    }
    EXPECT_EQ(c.handedBack, 1);
}

TEST(ScopedConnection, EmptiedHoldersCallNothing)
{
    CountingConnection c;
    {
        Dorvel::CScopedDBConnection released(&c);
        // Release gives the pointer to the caller and with it the duty to hand the connection
        // back.
        EXPECT_EQ(released.Release(), &c);
        EXPECT_EQ(released.Get(), nullptr);
        Dorvel::CScopedDBConnection empty;
        Dorvel::CScopedDBConnection converted(&c);
        // The conversion empties the holder too, and the reference object merely carries the
        // pointer: its own end counts nothing.
        Dorvel::dbconnection_ptr_ref const ref = converted;
        EXPECT_EQ(ref.m_connection, &c);
        EXPECT_EQ(converted.Get(), nullptr);
    }
    EXPECT_EQ(c.handedBack, 0) << "released, converted and empty holders hand nothing back";
}

TEST(ScopedConnection, AssignmentHandsBackTheFirstAtOnce)
{
    CountingConnection first, second;
    {
        Dorvel::CScopedDBConnection a(&first);
        Dorvel::CScopedDBConnection b(&second);
        // The target hands back its old connection during the assignment, not at scope end, and
        // the source is left empty.
        a = b;
        EXPECT_EQ(first.handedBack, 1);
        EXPECT_EQ(second.handedBack, 0);
        EXPECT_EQ(a.Get(), &second);
        EXPECT_EQ(b.Get(), nullptr);
        Dorvel::CScopedDBConnection& alias = a;
        // Both sides are the same object, so an assignment that emptied the source first would
        // lose the connection.
        a = alias;
        EXPECT_EQ(a.Get(), &second) << "assigning a holder to itself changes nothing";
        // Two holders now have the same connection. After the assignment one of them must be
        // empty, or the scope's end would count two.
        Dorvel::CScopedDBConnection same(&second);
        a = same; // the same connection twice: not handed back by the assignment
        EXPECT_EQ(second.handedBack, 0);
    }
    EXPECT_EQ(first.handedBack, 1);
    // Of a, b and same, one still holds the second connection when the scope ends.
    EXPECT_EQ(second.handedBack, 1);
}

} // namespace
