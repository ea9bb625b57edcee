// The rules a device that passes messages on in its own thread decides by: thru keeps them with
// the selected channel and the patch list by itself, whoever changes them.
#include "backends/MidiBackend.h"
#include "devices/MidiDeviceRegistry.h"
#include "main/ChannelControls.h"
#include "main/Keyboard.h"
#include "main/MidiThru.h"
#include "main/PatchComboBox.h"
#include "main/ScrollBar.h"
#include "port/MidiInput.h"
#include "port/MidiOutput.h"
#include "thru/DeviceThru.h"

#include <QTest>
#include <QWidget>

#include <memory>

namespace {

// One input and one output that take everything; the input's sink is kept to be asked what the
// device's thread would find.
class SinkKeeper : public MidiBackend {
public:
    // Each list offers exactly one device, so index 0 in the test can only mean this input.
    std::vector<MidiDevice> outputDevices() override { return {{QStringLiteral("out"), "out"}}; }
    std::vector<MidiDevice> inputDevices() override { return {{QStringLiteral("in"), "in"}}; }
    std::unique_ptr<MidiOutputConnection> openOutput(const MidiDevice&, QString*) override {
        return std::make_unique<Output>();
    }
    std::unique_ptr<MidiInputConnection> openInput(const MidiDevice&, MidiInputSink* sink,
                                                   QString*) override {
        // Opening is the moment the sink can be asked for its DeviceThru. The pointer is borrowed,
        // and the test reads it only while its MidiInput still exists.
        thru = sink->deviceThru();
        return std::make_unique<MidiInputConnection>();
    }

    // Null until an input has been opened, which the test checks before it builds anything on top.
    DeviceThru* thru = nullptr;

private:
    struct Output : MidiOutputConnection {
        bool send(std::span<const std::uint8_t>, std::int16_t, QString*) override { return true; }
    };
};

// Named steps instead of direct calls, so that a data row can carry a sequence of them and the
// order counts.
enum class Step { FillPatchList, SelectChannel10, SelectChannel16, EmptyPatchList };

}  // namespace

// Found by QCOMPARE, for a readable failure.
char* toString(const ThruRules& rules) {
    // The channel is kept from 0 but printed from 1, as the row names count it: a stored 9 reads
    // "channel 10".
    return QTest::toString(QStringLiteral("enabled %1, channel %2, patch list filled %3")
                               .arg(rules.enabled)
                               .arg(rules.channel + 1)
                               .arg(rules.patchListFilled));
}

Q_DECLARE_METATYPE(ThruRules)
Q_DECLARE_METATYPE(QList<Step>)

class MidiThruRulesTest : public QObject {
    Q_OBJECT

private slots:
    void device_thread_follows_the_channel_and_the_patch_list_data();
    void device_thread_follows_the_channel_and_the_patch_list();
};

void MidiThruRulesTest::device_thread_follows_the_channel_and_the_patch_list_data() {
    QTest::addColumn<QList<Step>>("steps");
    QTest::addColumn<ThruRules>("rules");
    // The three values are enabled, the channel counted from 0, and whether the patch list is
    // filled.
    QTest::newRow("as made: channel 1, no patch to select yet")
        << QList<Step>{} << ThruRules{true, 0, false};
    QTest::newRow("patch list filled: program changes select a patch")
        << QList<Step>{Step::FillPatchList} << ThruRules{true, 0, true};
    QTest::newRow("channel 10 selected")
        << QList<Step>{Step::SelectChannel10} << ThruRules{true, 9, false};
    QTest::newRow("channel 16 selected after filling")
        << QList<Step>{Step::FillPatchList, Step::SelectChannel16} << ThruRules{true, 15, true};
    // The channel goes 15, then 9. Rules that were set only by the first change would still say
    // 15.
    QTest::newRow("back to channel 10 from 16")
        << QList<Step>{Step::SelectChannel16, Step::SelectChannel10} << ThruRules{true, 9, false};
    // The flag has to fall back from true to false, while the channel stays 0.
    QTest::newRow("patch list emptied again")
        << QList<Step>{Step::FillPatchList, Step::EmptyPatchList} << ThruRules{true, 0, false};
}

// Nothing but the controls themselves is touched: no window tells thru of the change.
void MidiThruRulesTest::device_thread_follows_the_channel_and_the_patch_list() {
    QFETCH(QList<Step>, steps);
    QFETCH(ThruRules, rules);
    auto backend = std::make_shared<SinkKeeper>();
    auto registry = std::make_shared<MidiDeviceRegistry>();
    registry->addBackend(backend);
    MidiInput input(registry);
    MidiOutput output(registry);
    input.setDeviceIndex(0);
    // The device must be chosen before this command. Opening runs SinkKeeper::openInput, which is
    // what fills backend->thru.
    input.setCommand(MidiInput::CommandOpen);
    QVERIFY(backend->thru);

    QWidget client;
    ChannelState state;
    ChannelControls controls(&client, state, output);
    QWidget keys;
    Keyboard keyboard(&keys, state);
    // Thru is built after the input was opened, so its rules have to reach a sink that already
    // exists. The row without steps checks just that.
    MidiThru thru(input, output, state, controls, keyboard);
    for (const Step step : steps) {
        switch (step) {
            case Step::FillPatchList:
                controls.fillPatchList();
                break;
            case Step::SelectChannel10:
                // The scroll bar counts from 0, so 9 selects channel 10 and 15 below selects
                // channel 16.
                controls.ScrollMIDIChannel->setValue(9);
                break;
            case Step::SelectChannel16:
                controls.ScrollMIDIChannel->setValue(15);
                break;
            case Step::EmptyPatchList:
                // The combo box is cleared directly, not through ChannelControls, so the change
                // has to be noticed from the list itself.
                controls.ComboPatch->clear();
                break;
        }
    }
    // No event loop runs between the last step and this comparison: the rules must be up to date
    // as soon as a control's setter returns.
    QCOMPARE(backend->thru->rules(), rules);
}

QTEST_MAIN(MidiThruRulesTest)
#include "tst_midi_thru_rules.moc"
